import { fireEvent, render, screen, waitFor, within } from '@testing-library/preact';
import { install_scripted, kept_record } from '../../../test/scripted_channel';
import { RecordForm } from '../sections/common';
import { CustomWordsEditor } from './CustomWords';

const STORED = {
  enabled: true,
  matching_threshold: 0.2,
  words: [
    { word: 'Corvane', category: null, threshold: 0.3 },
    { word: 'Vellaros', category: 'people', threshold: null },
  ],
};

function words_form() {
  const channel = install_scripted(kept_record('get_custom_words_config', 'save_custom_words_config', 'config', STORED));
  render(
    <RecordForm
      title="Custom words"
      read={() => channel.invoke('get_custom_words_config') as Promise<typeof STORED>}
      save={(config) => channel.invoke('save_custom_words_config', { config })}
      labels={{}}
      editors={{ words: CustomWordsEditor }}
    />,
  );
  return channel;
}

const saved = (channel: ReturnType<typeof words_form>) => channel.called('save_custom_words_config').map((a) => (a.config as typeof STORED).words);

describe('custom words', () => {
  it('shows each word as a row to edit, not as JSON, and saves removals, additions and edits', async () => {
    const channel = words_form();
    const list = await screen.findByRole('list', { name: 'Custom words' });
    expect(document.body.textContent).not.toContain('{"word"');
    expect((within(list).getByLabelText('Word 2') as HTMLInputElement).value).toBe('Vellaros');
    expect((within(list).getByLabelText('Category of Vellaros') as HTMLInputElement).value).toBe('people');

    fireEvent.click(within(list).getByRole('button', { name: 'Remove Corvane' }));
    await waitFor(() => expect(saved(channel)).toEqual([[STORED.words[1]]]));

    fireEvent.input(screen.getByLabelText('New word or phrase'), { target: { value: ' Halvex Ltd ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Add the word' }));
    await waitFor(() => expect(saved(channel).at(-1)).toEqual([STORED.words[1], { word: 'Halvex Ltd', category: null, threshold: null }]));

    const threshold = screen.getByLabelText(/Threshold of Halvex Ltd/);
    fireEvent.input(threshold, { target: { value: '0.25' } });
    fireEvent.change(threshold);
    await waitFor(() => expect(saved(channel).at(-1)![1]).toEqual({ word: 'Halvex Ltd', category: null, threshold: 0.25 }));
  });

  it('refuses a threshold it cannot read and saves the other changes with it as stored; an emptied one is not set', async () => {
    const channel = words_form();
    const threshold = await screen.findByLabelText(/Threshold of Corvane/);
    fireEvent.input(threshold, { target: { value: '0,3x' } });
    fireEvent.change(threshold);
    expect(screen.getByText('"0,3x" is not a number: enter a number from 0 to 1, in digits.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Remove Vellaros' }));
    await new Promise((r) => setTimeout(r, 20));
    await waitFor(() => expect(saved(channel)).toEqual([[STORED.words[0]]]));
    expect((screen.getByLabelText(/Threshold of Corvane/) as HTMLInputElement).value).toBe('0.3'); // shown as stored

    fireEvent.input(screen.getByLabelText(/Threshold of Corvane/), { target: { value: '' } });
    fireEvent.change(screen.getByLabelText(/Threshold of Corvane/));
    await waitFor(() => expect(saved(channel).at(-1)).toEqual([{ word: 'Corvane', category: null, threshold: null }]));
  });
});
