// Unsaved work is never dropped without a word. A place that keeps changes on the page until they are saved holds
// them here (`hold_unsaved`, with the words for what would be lost); leaving the place while any is held asks
// first, in the one question `LeaveQuestion` shows, and goes on only when the person says so. A step inside a
// place that would drop its changes asks the same question with `UnsavedQuestion`. A load of the page itself (the
// tray's "Settings" loads /settings, a reload) asks through the window's own before-unload question.
import { signal } from '@preact/signals';
import { Dialog } from '../components/Dialog';
import { navigate_anyway, set_leave_guard, type Route } from './routes';

type Holder = () => string | null; // the words for what is unsaved, or null when nothing is

const holders = new Set<Holder>();

export function hold_unsaved(holder: Holder): () => void {
  holders.add(holder);
  return () => holders.delete(holder);
}

export function unsaved_words(): string | null {
  const words = [...holders].map((h) => h()).filter((w): w is string => !!w);
  return words.length ? words.join(', ') : null;
}

// The window asks before the page unloads while anything is held; a page with nothing held unloads unasked.
export function ask_before_unload(e: BeforeUnloadEvent): string | undefined {
  const words = unsaved_words();
  if (!words) return undefined;
  e.preventDefault();
  e.returnValue = `Not saved yet: ${words}.`; // an engine that still reads the value needs it non-empty
  return e.returnValue;
}
if (typeof window !== 'undefined') window.addEventListener('beforeunload', ask_before_unload);

export const leave_request = signal<{ to: Route; words: string } | null>(null);

set_leave_guard((to) => {
  const words = unsaved_words();
  if (!words) return true;
  leave_request.value = { to, words };
  return false;
});

interface QuestionProps {
  title: string;
  words: string; // what is unsaved
  go: string; // the button that drops it and goes on
  on_go: () => void;
  on_stay: () => void;
}

export function UnsavedQuestion({ title, words, go, on_go, on_stay }: QuestionProps) {
  return (
    <Dialog title={title} alert on_cancel={on_stay}>
      <p>Not saved yet: {words}. These changes are lost if you go on.</p>
      <div class="dialog-buttons">
        <button type="button" data-autofocus onClick={on_stay}>
          Keep editing
        </button>
        <button type="button" class="danger" onClick={on_go}>
          {go}
        </button>
      </div>
    </Dialog>
  );
}

export function LeaveQuestion() {
  const request = leave_request.value;
  if (!request) return null;
  return (
    <UnsavedQuestion
      title="Leave without saving?"
      words={request.words}
      go="Discard and leave"
      on_stay={() => (leave_request.value = null)}
      on_go={() => {
        leave_request.value = null;
        navigate_anyway(request.to);
      }}
    />
  );
}
