import { fireEvent, render, screen } from '@testing-library/preact';
import { describe, expect, it } from 'vitest';
import { fail, install_scripted } from '../../test/scripted_channel';
import { RetranscribeEntry } from './RetranscribeEntry';
import { whisper_model } from '../models/models.fixture';

const MODELS = {
  whisper_get_available_models: [whisper_model('tiny', 'Available')],
  parakeet_get_available_models: [],
};

describe("the meeting's retranscription", () => {
  it("opens the form on the meeting's own folder", async () => {
    const channel = install_scripted({ ...MODELS, api_get_meeting_folder_path: '/rec/Standup_2025-01-02_09-00' });
    render(<RetranscribeEntry meeting_id="m1" title="Standup" />);
    fireEvent.click(screen.getByRole('button', { name: 'Transcribe again…' }));
    expect(await screen.findByRole('form', { name: 'Retranscribe' })).toBeTruthy();
    expect(channel.called('api_get_meeting_folder_path')).toStrictEqual([{ meetingId: 'm1' }]);
  });

  it.each([
    [null, 'This meeting has no folder with its audio, so it cannot be transcribed again.'],
    [fail('Meeting not found: m1'), "The meeting's folder could not be found: Meeting not found: m1"],
  ])('says why it cannot start (%#)', async (answer, text) => {
    install_scripted({ ...MODELS, api_get_meeting_folder_path: answer });
    render(<RetranscribeEntry meeting_id="m1" title="Standup" />);
    fireEvent.click(screen.getByRole('button', { name: 'Transcribe again…' }));
    expect((await screen.findByRole('alert')).textContent).toBe(text);
    expect(screen.queryByRole('form', { name: 'Retranscribe' })).toBeNull();
  });
});
