import { fireEvent, render, screen } from '@testing-library/preact';
import { describe, expect, it } from 'vitest';
import { fail, install_scripted, type Answer } from '../../test/scripted_channel';
import { Export } from './Export';
import { summary_record } from './summary/summary.fixture';

const FOLDER = '/home/u/rec/Weekly sync';
const SUMMARY = summary_record({ status: 'completed', data: { markdown: '# Weekly sync\n\n- ship it' } });

// A folder that already holds a "transcript.txt": the free name is the next one, as the backend answers it.
function script(extra: Record<string, Answer | unknown> = {}) {
  return install_scripted({
    api_get_meeting_folder_path: FOLDER,
    api_get_summary: SUMMARY,
    get_unique_file_path: (a: Record<string, unknown>) => String(a.filePath).replace('transcript.txt', 'transcript (1).txt'),
    save_text_file: null,
    open_meeting_folder: null,
    ...extra,
  });
}

function view(transcript = '[0:01] Me: Hello\n[0:04] Them: Hi') {
  render(<Export meeting_id="m1" transcript_text={() => transcript} />);
}

describe("a meeting's export", () => {
  it('writes the transcript as text under a free name in the folder, says where, and opens the folder', async () => {
    const channel = script();
    view();
    fireEvent.click(screen.getByRole('button', { name: 'Export transcript' }));
    const status = await screen.findByRole('status');
    expect(channel.called('get_unique_file_path')).toStrictEqual([{ filePath: `${FOLDER}/transcript.txt` }]);
    expect(channel.called('save_text_file')).toStrictEqual([
      { filePath: `${FOLDER}/transcript (1).txt`, content: '[0:01] Me: Hello\n[0:04] Them: Hi\n' },
    ]);
    expect(status.textContent).toContain(`The transcript was saved as ${FOLDER}/transcript (1).txt`);
    expect(channel.called('track_feature_used')).toEqual([{ featureName: 'export' }]);
    expect(status.textContent).toContain('deleting the meeting with its files removes it too');
    fireEvent.click(screen.getByRole('button', { name: 'Open folder' }));
    expect(channel.called('open_meeting_folder')).toStrictEqual([{ meetingId: 'm1' }]);
  });

  it('writes the summary as Markdown', async () => {
    const channel = script();
    view();
    fireEvent.click(screen.getByRole('button', { name: 'Export summary' }));
    expect((await screen.findByRole('status')).textContent).toContain(`The summary was saved as ${FOLDER}/summary.md`);
    expect(channel.called('save_text_file')).toStrictEqual([
      { filePath: `${FOLDER}/summary.md`, content: '# Weekly sync\n\n- ship it\n' },
    ]);
  });

  it.each([
    ['transcript', 'no rows', {}, '  ', 'This meeting has no transcript to export yet.'],
    ['summary', 'no summary', { api_get_summary: summary_record() }, 'x', 'This meeting has no summary to export yet.'],
    ['summary', 'an unreadable summary', { api_get_summary: fail('database is locked') }, 'x', 'The summary could not be read: database is locked'],
    ['transcript', 'no folder', { api_get_meeting_folder_path: null }, 'x', 'This meeting has no folder to export into.'],
    ['transcript', 'a folder not found', { api_get_meeting_folder_path: fail('Meeting not found: m1') }, 'x', "The meeting's folder could not be found: Meeting not found: m1"],
    ['transcript', 'a refused write', { save_text_file: fail('Failed to write text file: Permission denied') }, 'x', 'The transcript was not exported: Failed to write text file: Permission denied'],
    ['summary', 'no free name', { get_unique_file_path: fail('Could not find available file path after 10000 attempts') }, 'x', 'The summary was not exported: Could not find available file path after 10000 attempts'],
  ])('refuses the %s in words: %s', async (kind, _case, extra, transcript, text) => {
    const channel = script(extra);
    view(transcript);
    fireEvent.click(screen.getByRole('button', { name: `Export ${kind}` }));
    expect((await screen.findByRole('alert')).textContent).toBe(text);
    expect(screen.queryByRole('status')).toBeNull();
    if (!('save_text_file' in extra)) expect(channel.called('save_text_file')).toStrictEqual([]);
  });

  it('says when the folder does not open', async () => {
    script({ open_meeting_folder: fail('Meeting folder not found') });
    view();
    fireEvent.click(screen.getByRole('button', { name: 'Export transcript' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Open folder' }));
    expect((await screen.findByRole('alert')).textContent).toBe('The folder did not open: Meeting folder not found');
  });
});
