import type { ScriptedChannel } from '../../test/scripted_channel';
import { audio_server_start } from './audio_server.fixture';
import { summary_record } from './summary/summary.fixture';

// What the meeting's page asks beside the meeting and its audio's path, answered as for a meeting with nothing
// more to it (no speakers found, no gaps, no summary) and a player whose server serves: where its tests start.
export function meeting_page_answers(channel: () => ScriptedChannel): Record<string, unknown> {
  return {
    get_resolved_speaker_labels: { enabled: true, host_label: 'Ann', guest_label: 'Bo' },
    get_audio_player_config: { enabled: true },
    start_audio_streaming_server: audio_server_start(channel),
    get_meeting_speakers: { hasSpeakerDiarization: false, speakers: [] },
    get_transcript_gaps: { gaps: [], transcription: null, dismissedAt: null },
    api_get_meeting_degradation_rate: 0,
    get_speaker_review_state: { reviewKey: null, reviewed: false, speakerCount: 0 },
    api_get_summary: summary_record({ meetingName: null }),
    api_list_templates: [],
    api_get_model_config: null,
    is_builtin_summary_generating_command: false,
  };
}
