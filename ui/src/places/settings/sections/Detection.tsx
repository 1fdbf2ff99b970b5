// Settings > Detection: the meeting detection record, detection started or stopped, its health, and a test.
import {
  check_mic_usage_now,
  get_meeting_detection_config,
  get_meeting_detection_health,
  is_meeting_detection_active,
  save_meeting_detection_config,
  start_meeting_detection,
  stop_meeting_detection,
  test_meeting_detection,
} from '../../../bridge/settings';
import { useState } from 'preact/hooks';
import { error_text } from '../../../bridge/channel';
import type { Json } from '../../../bridge/settings';
import { Action, ErrorText, Facts, Group, RecordForm, Shown, answer_words, useRead, type FieldLabels, type Read } from './common';

// The backend keeps the countdowns within these bounds, and the detector checks at most once a second and at
// least once a minute.
const DETECTION_LABELS: FieldLabels = {
  enabled: 'Detect meetings from the microphone in use',
  ignored_apps: 'Applications whose use of the microphone is never a meeting',
  check_interval_seconds: 'How often to check the microphone (seconds, 1 to 60)',
  show_notifications: 'Offer to record when a meeting is detected',
  auto_record_start_enabled: 'Start recording by itself when a meeting is detected',
  auto_record_end_enabled: 'Stop recording by itself when the meeting ends',
  auto_record_start_delay_seconds: 'Countdown before the recording starts (seconds, 3 to 300)',
  auto_record_end_delay_seconds: 'Countdown before the recording stops (seconds, 10 to 300)',
};

type Reads = { active: Read<boolean>; health: Read<object>; again: () => Promise<unknown>; switch_error: string | null };

function Running({ active, health, again, switch_error }: Reads) {
  return (
    <Group title="Running now">
      <Shown read={active}>{(on) => <p role="status">Detection is {on ? 'running' : 'stopped'}.</p>}</Shown>
      <ErrorText text={switch_error} />
      <Action label="Start detection" run={() => start_meeting_detection().finally(again)} failed="Detection did not start" />
      <Action label="Stop detection" run={() => stop_meeting_detection().finally(again)} failed="Detection did not stop" />
      <Shown read={health}>{(value) => <Facts value={value} label="Detection health" />}</Shown>
    </Group>
  );
}

export function DetectionSection() {
  const [active, again_active] = useRead(is_meeting_detection_active, 'Whether detection runs');
  const [health, again_health] = useRead(get_meeting_detection_health, "Detection's health");
  const again = () => Promise.all([again_active(), again_health()]);
  const [switch_error, set_switch_error] = useState<string | null>(null);
  // The stored switch does not start or stop the detector itself: a save that flips it does, then the state is
  // read again.
  const saved = (record: Json, before: Json | null) => {
    if (record.enabled === before?.enabled) return;
    const on = record.enabled === true;
    set_switch_error(null);
    (on ? start_meeting_detection() : stop_meeting_detection())
      .catch((e) => set_switch_error(`${on ? 'Detection did not start' : 'Detection did not stop'}: ${error_text(e)}`))
      .finally(again);
  };
  return (
    <>
      <RecordForm title="Meeting detection" read={get_meeting_detection_config} save={save_meeting_detection_config} labels={DETECTION_LABELS} onSaved={saved} />
      <Running active={active} health={health} again={again} switch_error={switch_error} />
      <Group title="Test">
        <Action label="Test detection" run={test_meeting_detection} failed="The test did not run" done={answer_words} />
        <Action label="Check the microphone now" run={check_mic_usage_now} failed="The microphone was not checked" done={answer_words} />
      </Group>
    </>
  );
}
