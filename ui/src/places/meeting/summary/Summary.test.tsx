import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/preact';
import { unsaved_words } from '../../../app/unsaved';
import { unload_asks } from '../../../test/unload';
import { install_scripted, fail, type Answer } from '../../../test/scripted_channel';
import { hand_workers } from '../../../test/parser_worker';
import { use_parser_worker } from './markdown_parser';
import { failure_advice, Summary } from './Summary';
import { summary_record as record } from './summary.fixture';

const DONE = record({ status: 'completed', data: { markdown: '# Weekly sync\n\n## Decisions\n- Ship **Friday**\n- <script>x</script>' } });

function script(overrides: Record<string, Answer | unknown> = {}) {
  return install_scripted({
    api_get_summary: record(),
    api_list_templates: [
      { id: 'daily_standup', name: 'Daily standup', description: '', is_builtin: true, is_recommended: false },
      { id: 'standard_meeting', name: 'Standard meeting', description: '', is_builtin: true, is_recommended: true },
    ],
    api_get_model_config: {
      provider: 'openai',
      model: 'gpt-4o-mini',
      whisperModel: 'large-v3',
      apiKey: 'sk-x',
      ollamaEndpoint: null,
      customOpenAIEndpoint: null,
      customOpenAIModel: null,
    },
    get_openai_models: [{ id: 'gpt-4o-mini' }, { id: 'gpt-4o' }],
    api_save_model_config: { status: 'success' },
    is_builtin_summary_generating_command: false,
    api_process_transcript: { message: 'started' },
    api_save_meeting_summary: { message: 'saved' },
    api_cancel_summary: { message: 'Summary generation cancelled successfully' },
    ...overrides,
  });
}

const view = () => render(<Summary meeting_id="m1" transcript_text={() => 'Ann: hello\nBo: hi'} />);

describe('the summary', () => {
  it('generates with the chosen template and model, follows the progress and renders the result', async () => {
    const channel = script();
    view();
    const model = (await screen.findByRole('combobox', { name: 'Model' })) as HTMLSelectElement;
    await screen.findByRole('option', { name: 'gpt-4o' });
    fireEvent.change(model, { target: { value: 'gpt-4o' } });
    await waitFor(() => expect(channel.called('api_save_model_config')).toHaveLength(1));
    expect(channel.called('api_save_model_config')[0]).toEqual({
      provider: 'openai',
      model: 'gpt-4o',
      whisperModel: 'large-v3',
    }); // no key: the stored one is left as it is
    expect((screen.getByRole('combobox', { name: 'Template' }) as HTMLSelectElement).value).toBe('standard_meeting');

    channel.answer('api_get_summary', record({ status: 'processing' }));
    fireEvent.click(screen.getByRole('button', { name: 'Generate summary' }));
    await screen.findByText('Writing the summary…');
    expect(channel.called('api_process_transcript')).toEqual([
      { text: 'Ann: hello\nBo: hi', model: 'openai', modelName: 'gpt-4o', meetingId: 'm1', templateId: 'standard_meeting' },
    ]);
    channel.emit('summary-progress', { meetingId: 'm2', processId: 'p', current: 9, total: 9 });
    channel.emit('summary-progress', { meetingId: 'm1', processId: 'p', current: 1, total: 3 });
    await screen.findByText('Writing the summary: part 1 of 3…');

    channel.answer('api_get_summary', DONE);
    channel.emit('summary-completed', { meetingId: 'm1' });
    expect((await screen.findByRole('heading', { name: 'Decisions' })).tagName).toBe('H3');
    expect(screen.getByText('Friday').tagName).toBe('STRONG');
    // What the model wrote stays text.
    expect(screen.getByText('<script>x</script>')).toBeTruthy();
    expect(document.querySelector('.summary script')).toBeNull();
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('edits and saves the Markdown, keeping the rest of the record', async () => {
    const channel = script({ api_get_summary: record({ ...DONE, data: { markdown: '# T\n\nold', truncated: true } }) });
    view();
    fireEvent.click(await screen.findByRole('button', { name: 'Edit summary' }));
    fireEvent.input(screen.getByRole('textbox', { name: 'Summary text' }), { target: { value: '# T\n\nnew words' } });
    channel.answer('api_get_summary', record({ status: 'completed', data: { markdown: '# T\n\nnew words' } }));
    fireEvent.click(screen.getByRole('button', { name: 'Save summary' }));
    await screen.findByText('The summary is saved.');
    expect(channel.called('api_save_meeting_summary')).toEqual([
      { meetingId: 'm1', summary: { markdown: '# T\n\nnew words', truncated: true } },
    ]);
    expect(screen.getByText('new words')).toBeTruthy();
  });

  it('keeps the edit open and says why when the save fails', async () => {
    script({ api_get_summary: DONE, api_save_meeting_summary: fail('disk full') });
    view();
    fireEvent.click(await screen.findByRole('button', { name: 'Edit summary' }));
    fireEvent.click(screen.getByRole('button', { name: 'Save summary' }));
    expect((await screen.findByRole('alert')).textContent).toBe('The summary was not saved: disk full');
    expect(screen.getByRole('textbox', { name: 'Summary text' })).toBeTruthy();
  });

  it('holds an open edit as unsaved, and "Generate again" asks before it drops it', async () => {
    const channel = script({ api_get_summary: DONE });
    view();
    fireEvent.click(await screen.findByRole('button', { name: 'Edit summary' }));
    expect(unload_asks()).toBe(false); // opened, nothing changed yet
    fireEvent.input(screen.getByRole('textbox', { name: 'Summary text' }), { target: { value: 'my own words' } });
    expect(unload_asks()).toBe(true);
    expect(unsaved_words()).toBe('the summary being edited');

    fireEvent.click(screen.getByRole('button', { name: 'Generate again' }));
    const question = screen.getByRole('alertdialog', { name: 'Generate the summary again?' });
    fireEvent.click(within(question).getByRole('button', { name: 'Keep editing' }));
    expect((screen.getByRole('textbox', { name: 'Summary text' }) as HTMLTextAreaElement).value).toBe('my own words');
    expect(channel.called('api_process_transcript')).toEqual([]);

    fireEvent.click(screen.getByRole('button', { name: 'Generate again' }));
    fireEvent.click(within(screen.getByRole('alertdialog')).getByRole('button', { name: 'Discard and generate' }));
    await waitFor(() => expect(channel.called('api_process_transcript')).toHaveLength(1));
    expect(screen.queryByRole('textbox', { name: 'Summary text' })).toBeNull();
    expect(unload_asks()).toBe(false);
  });

  it('shows a failed run with what to do, and stops a running one', async () => {
    const channel = script({ api_get_summary: record({ status: 'processing' }) });
    view();
    fireEvent.click(await screen.findByRole('button', { name: 'Stop' }));
    await waitFor(() => expect(channel.called('api_cancel_summary')).toEqual([{ meetingId: 'm1' }]));

    channel.answer('api_get_summary', record({ status: 'failed', error: 'API key not found for openai' }));
    channel.emit('summary-failed', { meetingId: 'm1', failureReason: 'no_api_key' });
    const alert = await screen.findByRole('alert');
    expect(alert.textContent).toContain('The summary failed: API key not found for openai');
    expect(alert.textContent).toContain("Add the provider’s API key in Settings > Summary");
  });

  it('redraws a summary changed elsewhere and names the provider as people know it', async () => {
    const channel = script({
      api_get_summary: DONE,
      api_get_model_config: { provider: 'custom-openai', model: '', whisperModel: 'tiny', apiKey: null, ollamaEndpoint: null, customOpenAIEndpoint: null, customOpenAIModel: 'local-llm' },
    });
    view();
    await screen.findByRole('heading', { name: 'Decisions' });
    expect(screen.getByText('Custom OpenAI')).toBeTruthy();
    expect(screen.queryByText('custom-openai')).toBeNull();
    channel.answer('api_get_summary', record({ status: 'completed', data: { markdown: '## Written by a script' } }));
    channel.emit('summary-updated', { meetingId: 'other' });
    channel.emit('summary-updated', { meetingId: 'm1' });
    expect(await screen.findByRole('heading', { name: 'Written by a script' })).toBeTruthy();
    expect(channel.called('api_get_summary')).toHaveLength(2);
  });

  // A summary written elsewhere while the editor is open: an untouched editor follows it; typed changes stay
  // until the person keeps them or takes the new text, and "Save summary" writes only what they chose.
  it.each([
    { name: 'an untouched editor', typed: null, choice: null, text: 'from a script', unsaved: false, asked: false },
    { name: 'typed changes, kept', typed: 'my words', choice: 'Keep mine', text: 'my words', unsaved: true, asked: true },
    { name: 'typed changes, dropped', typed: 'my words', choice: 'Take the new one', text: 'from a script', unsaved: false, asked: true },
  ])('an open editor and a summary written elsewhere: $name', async ({ typed, choice, text, unsaved, asked }) => {
    const channel = script({ api_get_summary: record({ status: 'completed', data: { markdown: 'old words' } }) });
    view();
    fireEvent.click(await screen.findByRole('button', { name: 'Edit summary' }));
    const box = () => screen.getByRole('textbox', { name: 'Summary text' }) as HTMLTextAreaElement;
    if (typed) fireEvent.input(box(), { target: { value: typed } });
    channel.answer('api_get_summary', record({ status: 'completed', data: { markdown: 'from a script' } }));
    channel.emit('summary-updated', { meetingId: 'm1' });
    await waitFor(() => expect(channel.called('api_get_summary')).toHaveLength(2));
    if (asked) {
      const notice = await screen.findByText(/A newer summary was saved while you were editing/);
      expect(box().value).toBe(typed);
      fireEvent.click(within(notice.parentElement!).getByRole('button', { name: choice! }));
    }
    await waitFor(() => expect(box().value).toBe(text));
    expect(screen.queryByText(/A newer summary was saved/)).toBeNull();
    expect(unload_asks()).toBe(unsaved);
    fireEvent.click(screen.getByRole('button', { name: 'Save summary' }));
    await waitFor(() => expect(channel.called('api_save_meeting_summary')).toHaveLength(1));
    expect(channel.called('api_save_meeting_summary')[0].summary).toEqual({ markdown: text });
  });

  // The parse of a summary comes from the parser's worker, after the page shows its text: one that comes after the
  // person opened another meeting, or after the summary was written again, is for a summary no longer shown.
  it('draws no late parse over the summary shown now', async () => {
    const workers = hand_workers();
    use_parser_worker(workers.make);
    const done = (meeting_id: string, markdown: string) => record({ meeting_id, status: 'completed', data: { markdown } });
    const channel = script({ api_get_summary: done('m1', '## First meeting') });
    const { rerender } = view();
    await screen.findByText('## First meeting');
    channel.answer('api_get_summary', done('m2', '## Second meeting'));
    rerender(<Summary meeting_id="m2" transcript_text={() => ''} />);
    await screen.findByText('## Second meeting');
    await act(() => workers.started[0].answer('## First meeting'));
    expect(screen.queryByRole('heading', { name: 'First meeting' })).toBeNull();
    expect(screen.queryByText('## First meeting')).toBeNull();

    channel.answer('api_get_summary', done('m2', '## Written again'));
    channel.emit('summary-updated', { meetingId: 'm2' });
    await screen.findByText('## Written again');
    const second = workers.started.find((w) => w.requests.some((r) => r.text === '## Second meeting'))!;
    await act(() => second.answer('## Second meeting'));
    expect(screen.queryByRole('heading', { name: 'Second meeting' })).toBeNull();
    const again = workers.started.find((w) => w.requests.some((r) => r.text === '## Written again'))!;
    await act(() => again.answer('## Written again'));
    expect((await screen.findByRole('heading', { name: 'Written again' })).tagName).toBe('H3');
  });

  it('says when a built-in run holds the jobs', async () => {
    const channel = script({ is_builtin_summary_generating_command: true });
    view();
    await screen.findByText(/built-in model is writing a summary/);
    channel.emit('builtin-summary-finished');
    await waitFor(() => expect(screen.queryByText(/built-in model is writing a summary/)).toBeNull());
  });

  it.each([
    ['API key not found for groq', /API key/],
    ["Built-in model 'gemma' is not downloaded", /Download the model/],
    ['error sending request: Connection refused', /did not answer/],
    ['LLM API request failed: the stub model is overloaded', /refused the request/],
    ['Summary generation failed: no usable content', null],
  ])('advises on %s', (error, advice) => {
    const text = failure_advice(error);
    if (advice) expect(text).toMatch(advice);
    else expect(text).toBeNull();
  });
});
