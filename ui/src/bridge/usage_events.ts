// Every product-analytics event that can leave this computer, in plain words: what happened and what the event
// carries. The page's events are keyed by their command, and the bridge sends each one through `usage_args`, so
// only what is listed here for a command goes out with it; Settings > Privacy shows this list as its "What is
// sent". The program's own events are listed by kind, with the names the program sends them under.

export interface PageUsageEvent {
  kind: string;
  // Each argument of the command, and what it says.
  carries: Record<string, string>;
}

// A recorded meeting's id is made from the time it started; an imported one's is a random code.
const MEETING_ID =
  "the meeting's id (for a recorded meeting \"meeting-\" and the time it started, in milliseconds; for an imported one a random code; never its title)";
const PROVIDER = 'the summary provider';
// The summary model and a transcription model are each sent as typed in their boxes.
const MODEL = 'the summary model, as typed in its box';

export const PAGE_USAGE_EVENTS = {
  track_user_first_launch: { kind: 'The first launch of the program', carries: {} },
  track_daily_active_user: { kind: 'The first use of each day', carries: {} },
  track_analytics_enabled: { kind: 'Analytics switched on here', carries: {} },
  track_analytics_disabled: { kind: 'Analytics switched off here', carries: {} },
  track_analytics_transparency_viewed: { kind: 'This list opened', carries: {} },
  track_recording_started: { kind: 'A recording started', carries: { meetingId: MEETING_ID } },
  track_meeting_started: { kind: 'A meeting started', carries: { meetingId: MEETING_ID } },
  track_recording_stopped: {
    kind: 'A recording stopped',
    carries: { meetingId: MEETING_ID, durationSeconds: 'how long it recorded, in seconds' },
  },
  track_meeting_deleted: { kind: 'A meeting deleted', carries: { meetingId: MEETING_ID } },
  track_feature_used: {
    kind: 'A feature used',
    carries: { featureName: 'which one: importing audio, transcribing again, speaker detection or export' },
  },
  track_settings_changed: {
    kind: 'A setting saved',
    carries: {
      settingType: "the setting's name",
      newValue: 'its new value when it is a switch or a number; for a text (a folder, a name, words) only "set" or "cleared"',
    },
  },
  track_model_changed: {
    kind: 'The summary model, or the transcription provider or model, changed',
    carries: {
      oldProvider: 'the provider before',
      oldModel: 'the model before (the summary model or a transcription model, as it was typed in its box)',
      newProvider: 'the new provider',
      newModel: 'the new model (the summary model or a transcription model, as it is typed in its box)',
    },
  },
  track_summary_generation_started: {
    kind: 'A summary started',
    carries: { modelProvider: PROVIDER, modelName: MODEL, transcriptLength: "the transcript's length in characters" },
  },
  track_summary_generation_completed: {
    kind: 'A summary finished or failed',
    carries: {
      modelProvider: PROVIDER,
      modelName: MODEL,
      success: 'whether it succeeded',
      durationSeconds: 'how long it took, in seconds',
      errorCode: "a failure's kind, as a short code",
    },
  },
  track_summary_regenerated: { kind: 'A summary made again', carries: { modelProvider: PROVIDER, modelName: MODEL } },
} as const satisfies Record<string, PageUsageEvent>;

export type PageUsageCommand = keyof typeof PAGE_USAGE_EVENTS;
type Carried<C extends PageUsageCommand> = keyof (typeof PAGE_USAGE_EVENTS)[C]['carries'];

// The arguments of a page event as they are sent: what the list names for its command, nothing else.
export function usage_args<C extends PageUsageCommand>(
  command: C,
  args: Partial<Record<Carried<C>, string | number | boolean>>,
): Record<string, string | number | boolean> {
  const listed: Record<string, string> = PAGE_USAGE_EVENTS[command].carries;
  const sent: Record<string, string | number | boolean> = {};
  for (const [key, value] of Object.entries(args) as [string, string | number | boolean | undefined][]) {
    if (key in listed && value !== undefined) sent[key] = value;
  }
  return sent;
}

export interface ProgramUsageEvent {
  kind: string;
  carries: string[];
  names: string[]; // the events' own names, as the program sends them
}

export const PROGRAM_USAGE_EVENTS: ProgramUsageEvent[] = [
  {
    kind: 'The end of each meeting recording',
    carries: [
      'the transcription and summary providers and models, each model as typed in its box',
      'how long it lasted, actively and paused',
      'the kind of microphone and of output device, each "Wired", "Bluetooth" or "Unknown"',
      'how many audio chunks and transcript rows it made',
      'whether it ended in an error',
    ],
    names: ['meeting_ended'],
  },
  {
    kind: 'How a recording was started or stopped other than here (by a script, a notification, an automatic start or stop)',
    carries: [
      'whether it worked and, if not, a short reason code',
      'whether a recording was still running',
      'how many transcript rows a stop found saved and had to recover',
    ],
    names: ['recording_start_result', 'recording_stop_result', 'recording_stop_noop', 'auto_record_action_failed', 'stop_save_transcript_rescue'],
  },
  {
    kind: 'The end of each speaker detection, and speaker assignments a new transcription replaced',
    carries: ['how it ended', 'counts, only as ranges (such as "under 10")'],
    names: ['speaker_diarization_session_finished', 'speaker_edits_reset'],
  },
  {
    kind: 'How the speech model was loaded',
    carries: ['the kind and class of graphics processor', "the computer's speed tier", 'whether the graphics processor is used', 'the class of a failure', 'the mode asked for'],
    names: ['whisper_acceleration_resolved'],
  },
  {
    kind: 'How each summary run went',
    carries: [
      'the summary provider and model, the model as typed in its box',
      'whether it completed or failed, and a failure\'s kind as a short code',
      'whether the transcript had to be cut or split, with its estimated size in tokens and the parts',
    ],
    names: ['summary_generation_result', 'summary_failed', 'summary_chunked', 'summary_truncated'],
  },
  {
    kind: 'Tidying of the recordings folder (old recordings removed as set, moved paths repaired)',
    carries: ['the setting (what is removed, after how many days)', 'how many meetings were looked at, removed, skipped or failed', 'how long it took'],
    names: ['recordings_destructive_op_attempt', 'recordings_destructive_op_outcome', 'recordings_stale_path_repair'],
  },
  {
    kind: 'Apps and scripts using the program through its local connection (settings changed, pairings, requests, imports, webhooks)',
    carries: [
      'coarse labels of what was asked and how it ended (allowed, refused and why)',
      'small counts, and sizes and durations only as ranges',
      "whether a script's client is older or newer than the program",
      "a failing webhook's id (a random code)",
    ],
    names: [
      'automation_enabled_changed', 'automation_consumer_granted', 'automation_consumer_revoked', 'automation_door_changed',
      'automation_egress_decision', 'automation_delivery_outcome', 'automation_wait_ended', 'automation_assistant_setup',
      'automation_pairing_outcome', 'automation_import_admission', 'automation_summary_run_outcome',
      'automation_request_outcome', 'automation_client_incompatible', 'agent_job_created', 'import_model_resolved',
      'import_config_read_error', 'import_guard_rejected', 'import_reservation_reconciled', 'config_section_miss',
      'webhook_delivery_failed', 'webhook_events_dropped', 'mcp_detect', 'mcp_revoke_failed',
    ],
  },
  {
    kind: 'Events held back by the rate limit',
    carries: ['how many, and the names of the events held back'],
    names: ['analytics_events_clipped'],
  },
];

// What every event carries, whoever sends it, and what none ever does.
export const EVERY_EVENT_CARRIES = "its time, the program's version and a random id this program made for you (never your name)";
export const NEVER_SENT = 'an email, an error text, a meeting title, a transcript, a summary or a file path is never sent';
