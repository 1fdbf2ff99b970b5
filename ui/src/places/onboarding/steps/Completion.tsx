// `completion`: what was set up, and the language once more (it has no step of its own); `all_set` ends the walk.
import type { PermissionsRecord } from '../../../bridge/commands';
import { SUMMARY_CHOICES } from './SummaryChoice';
import { LanguagePicker } from './Welcome';
import { Continue, type StepProps } from './common';

export function Completion({ status, busy, next }: StepProps) {
  const d = status.step_data;
  const summary = SUMMARY_CHOICES.find((c) => c.value === d.llm_choice)?.label ?? 'set up later';
  const permissions = (d.permissions ?? {}) as Partial<PermissionsRecord>;
  return (
    <div class="step">
      <p>Your first meeting is one click away.</p>
      <ul>
        <li>Microphone: {permissions.microphone ?? 'not checked'}</li>
        <li>System audio: {permissions.systemAudio ?? 'not checked'}</li>
        <li>Summaries: {summary}</li>
      </ul>
      <LanguagePicker />
      <Continue busy={busy} onClick={() => void next()} />
    </div>
  );
}

export function AllSet({ busy, next }: StepProps) {
  return (
    <div class="step">
      <p>
        You are all set. Press "Start recording" in Meetings when your meeting begins, or start it from the tray icon.
        Settings are always in the sidebar.
      </p>
      <Continue busy={busy} onClick={() => void next()} label="Go to my meetings" />
    </div>
  );
}
