// What Settings > Privacy says is sent is the one list the bridge's sending keeps to.
import { render, screen } from '@testing-library/preact';
import * as settings from '../../../bridge/settings';
import { PAGE_USAGE_EVENTS, PROGRAM_USAGE_EVENTS } from '../../../bridge/usage_events';
import { install_scripted } from '../../../test/scripted_channel';
import { PrivacySection } from './Privacy';

describe('what Settings > Privacy says is sent', () => {
  it('lists every event that may leave, by kind, with all it carries, and what never leaves', async () => {
    install_scripted({ is_analytics_enabled: true });
    render(<PrivacySection />);
    const text = (await screen.findByText('What is sent')).parentElement!;
    const shown = [...text.querySelectorAll('li')].map((li) => li.textContent ?? '');
    const listed = [
      ...Object.values(PAGE_USAGE_EVENTS).map((e) => [e.kind, ...Object.values(e.carries)]),
      ...PROGRAM_USAGE_EVENTS.map((e) => [e.kind, ...e.carries]),
    ];
    expect(shown).toHaveLength(listed.length);
    listed.forEach((words, i) => words.forEach((w) => expect(shown[i]).toContain(w)));
    expect(text.textContent).toContain('an email, an error text, a meeting title, a transcript, a summary or a file path is never sent');
  });

  // What the program really sends: the model event for either model, a recorded meeting's id made from its start,
  // and the device kinds the stop names.
  it('says each event as it is', async () => {
    install_scripted({ is_analytics_enabled: true });
    render(<PrivacySection />);
    const shown = (await screen.findByText('What is sent')).parentElement!.textContent!;
    expect(shown).toContain('The summary model, or the transcription provider or model, changed');
    // Both models are free text, sent as typed: the summary model with the model-change and the summary events too.
    expect(shown).toContain('the model before (the summary model or a transcription model, as it was typed in its box)');
    expect(shown).toContain('the new model (the summary model or a transcription model, as it is typed in its box)');
    expect(shown).toContain('A summary started: the summary provider; the summary model, as typed in its box;');
    expect(shown).toContain('"meeting-" and the time it started, in milliseconds');
    expect(shown).not.toContain("the meeting's id (a random code");
    expect(shown).toContain('"Wired", "Bluetooth" or "Unknown"');
    expect(shown).not.toContain('built-in');
  });

  it('is the list of every usage command the page sends, and only what it lists for one leaves with it', async () => {
    const sent_by_page = Object.keys(settings).filter((name) => name.startsWith('track_'));
    expect(sent_by_page.sort()).toEqual(Object.keys(PAGE_USAGE_EVENTS).sort());
    const channel = install_scripted({ track_summary_generation_completed: null });
    const run = { modelProvider: 'openai', modelName: 'gpt-4o', success: true, durationSeconds: 3 };
    await settings.track_summary_generation_completed({ ...run, title: 'Board meeting' } as typeof run);
    expect(channel.called('track_summary_generation_completed')).toEqual([run]);
  });
});
