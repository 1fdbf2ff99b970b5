import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { waitFor } from '@testing-library/preact';
import { fail, install_scripted, type ScriptedChannel } from '../src/test/scripted_channel';
import { start_pill } from './pill';
import { recording_stopped } from '../src/places/recording/recording.fixture';
import { a11y_faults } from '../src/test/axe';

const page = readFileSync(resolve(__dirname, 'floating-button.html'), 'utf8');
const body = page.slice(page.indexOf('<body>') + 6, page.indexOf('<script'));

const RUNNING = {
  is_recording: true,
  is_stopping: false,
  is_paused: false,
  is_active: true,
  recording_duration: 65,
  active_duration: 61,
  total_pause_duration: 4,
  current_pause_duration: null,
};

let channel: ScriptedChannel;
let stop_pill: () => void;

function text(id: string) {
  return document.getElementById(id)!.textContent;
}

beforeEach(() => {
  document.body.innerHTML = body;
  // Every button has a size in the layout (jsdom lays nothing out).
  vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
    const hidden = this.closest('.collapsed .expanded-only') !== null;
    return { left: 1, top: 2, width: hidden ? 0 : 30, height: hidden ? 0 : 20 } as DOMRect;
  });
  channel = install_scripted({
    get_recording_state: RUNNING,
    overlay_set_cursor_regions: null,
    overlay_stop_recording: null,
    overlay_pause_recording: null,
    overlay_resume_recording: null,
    overlay_open_finish_now: null,
    overlay_start_drag: null,
    set_overlay_expanded: null,
    hide_recording_overlay: null,
  });
  stop_pill = start_pill(document);
});

afterEach(() => {
  stop_pill();
  vi.restoreAllMocks();
});

function last_regions(): string[] {
  const sent = channel.called('overlay_set_cursor_regions');
  return (sent[sent.length - 1].regions as { id: string }[]).map((r) => r.id);
}

describe('the recording pill', () => {
  it('shows the recording as the backend has it and follows its pause and resume', async () => {
    await waitFor(() => expect(text('elapsed')).toBe('1:01'));
    expect(text('status')).toBe('Recording');
    channel.emit('recording-paused', { message: 'Recording paused' });
    expect(text('status')).toBe('Paused');
    expect(text('pause')).toBe('Resume');
    document.getElementById('pause')!.click();
    channel.emit('recording-resumed', { message: 'Recording resumed' });
    expect(text('pause')).toBe('Pause');
    document.getElementById('pause')!.click();
    expect(channel.commands().filter((c) => c.startsWith('overlay_') && c !== 'overlay_set_cursor_regions')).toEqual([
      'overlay_resume_recording',
      'overlay_pause_recording',
    ]);
  });

  it('keeps the backend told of its button areas as its layout changes', async () => {
    await waitFor(() => expect(last_regions()).toEqual(['handle', 'stop', 'size', 'pause', 'finish']));
    document.getElementById('size')!.click();
    await waitFor(() => expect(channel.called('set_overlay_expanded')).toEqual([{ expanded: false }]));
    await waitFor(() => expect(last_regions()).toEqual(['handle', 'stop', 'size']));
    // A new show starts expanded again.
    channel.emit('pill-shown', null);
    await waitFor(() => expect(last_regions()).toEqual(['handle', 'stop', 'size', 'pause', 'finish']));
  });

  it.each(['recording-stopped', 'recording-stop-complete'] as const)('takes itself away on "%s"', async (event) => {
    document.getElementById('stop')!.click();
    channel.emit(event, event === 'recording-stopped' ? recording_stopped('saved') : true);
    await waitFor(() => expect(channel.called('hide_recording_overlay')).toHaveLength(1));
    expect(channel.called('overlay_stop_recording')).toHaveLength(1);
  });

  it("shows a failed stop or pause in its own text, the backend's words as its tooltip, until the state changes", async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    await waitFor(() => expect(text('status')).toBe('Recording'));
    channel.answer('overlay_stop_recording', fail('Stop already in progress'));
    document.getElementById('stop')!.click();
    await waitFor(() => expect(text('status')).toBe('Not stopped'));
    expect(document.getElementById('status')!.title).toBe('Stop already in progress');
    expect(document.getElementById('pill')!.classList.contains('failed')).toBe(true);

    channel.answer('overlay_pause_recording', fail('No recording in progress'));
    document.getElementById('pause')!.click();
    await waitFor(() => expect(text('status')).toBe('Not paused'));
    expect(document.getElementById('pill')!.title).toBe('Not paused: No recording in progress');

    channel.emit('recording-paused', { message: 'Recording paused' });
    await waitFor(() => expect(text('status')).toBe('Paused'));
    expect(document.getElementById('pill')!.classList.contains('failed')).toBe(false);
    expect(document.getElementById('status')!.title).toBe('');
  });

  // The states a person sees, each checked as the whole page it is (the pill's window holds nothing else).
  it.each([
    ['recording', async () => {}],
    ['paused', async () => channel.emit('recording-paused', { message: 'Recording paused' })],
    ['collapsed', async () => {
      document.getElementById('size')!.click();
      await waitFor(() => expect(text('size')).toBe('+'));
    }],
    ['failed', async () => {
      vi.spyOn(console, 'error').mockImplementation(() => {});
      channel.answer('overlay_stop_recording', fail('Stop already in progress'));
      document.getElementById('stop')!.click();
      await waitFor(() => expect(text('status')).toBe('Not stopped'));
    }],
  ])('is accessible %s', async (_state, reach) => {
    document.documentElement.lang = 'en';
    document.title = 'Corvane Recording';
    await waitFor(() => expect(text('elapsed')).toBe('1:01'));
    await reach();
    expect(await a11y_faults(document.body, { whole_page: true })).toEqual([]);
  });
});
