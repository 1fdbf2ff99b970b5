// Settings > Notifications: the stored settings, consent and the desktop's permission, do not disturb, a test
// notification, the statistics and clearing what is shown.
import {
  clear_notifications,
  get_notification_settings,
  get_notification_stats,
  get_system_dnd_status,
  is_dnd_active,
  request_notification_permission,
  set_manual_dnd,
  set_notification_consent,
  set_notification_settings,
  show_test_notification,
  type Json,
} from '../../../bridge/settings';
import { useState } from 'preact/hooks';
import { Action, Facts, Group, RecordForm, Shown, answer_words, useRead, type FieldLabels } from './common';

function DoNotDisturb({ onChange }: { onChange: () => void }) {
  const [system, again_system] = useRead(get_system_dnd_status, "The desktop's do not disturb");
  const [active, again_active] = useRead(is_dnd_active, 'Do not disturb');
  const again = () => Promise.all([again_system(), again_active()]).finally(onChange);
  return (
    <Group title="Do not disturb">
      <Shown read={system}>{(on) => <p>The desktop's do not disturb is {on ? 'on' : 'off'}.</p>}</Shown>
      <Shown read={active}>{(on) => <p>Notifications are {on ? 'held back' : 'shown'}.</p>}</Shown>
      <Action label="Hold notifications back" run={() => set_manual_dnd(true).then(again)} failed="Do not disturb was not set" />
      <Action label="Show notifications again" run={() => set_manual_dnd(false).then(again)} failed="Do not disturb was not set" />
    </Group>
  );
}

function Stats() {
  const [stats, again] = useRead(get_notification_stats, 'The statistics');
  return (
    <Group title="Statistics">
      <Shown read={stats}>{(value) => <Facts value={value} label="Notification statistics" />}</Shown>
      <Action label="Clear notifications" run={() => clear_notifications().then(again)} failed="The notifications were not cleared" done={() => 'Cleared.'} />
    </Group>
  );
}

// Consent, the desktop's permission and the manual do not disturb are set by their own actions below; the
// settings form shows the first two as facts and saves every other field with them as they are stored now, so
// a change made here never undoes one made by those actions.
const OWNED_ELSEWHERE = ['consent_given', 'system_permission_granted', 'manual_dnd_mode'] as const;
const FACTS: Record<string, (v: unknown) => string> = {
  consent_given: (v) => (v ? 'You have agreed to notifications.' : 'You have not agreed to notifications yet.'),
  system_permission_granted: (v) =>
    v ? "The desktop's permission to show notifications is recorded." : "The desktop's permission to show notifications is not recorded yet.",
};

const LABELS: FieldLabels = {
  recording_notifications: 'Notifications about recordings',
  time_based_reminders: 'Reminders at set times',
  meeting_reminders: 'Remind me of coming meetings',
  respect_do_not_disturb: "Hold notifications back while the desktop's do not disturb is on",
  notification_sound: 'Play a sound with each notification',
  notification_preferences: 'Which notifications are shown',
  show_recording_started: 'When a recording starts',
  show_recording_stopped: 'When a recording stops',
  show_recording_paused: 'When a recording pauses',
  show_recording_resumed: 'When a recording resumes',
  show_transcription_complete: 'When a transcription is done',
  show_meeting_reminders: 'When a meeting is coming, detected or ended',
  show_system_errors: 'When something goes wrong',
  meeting_reminder_minutes: 'Reminders before a meeting (minutes, 0 to 1440)',
};

async function save_settings(record: Json): Promise<unknown> {
  const stored = await get_notification_settings();
  const kept = Object.fromEntries(OWNED_ELSEWHERE.filter((k) => k in stored).map((k) => [k, stored[k]]));
  return set_notification_settings({ ...record, ...kept });
}

export function NotificationsSection() {
  // The settings form reads the record again after an action changed part of it.
  const [version, setVersion] = useState(0);
  const changed = <T,>(run: () => Promise<T>) => () => run().finally(() => setVersion((v) => v + 1));
  return (
    <>
      <RecordForm
        key={version}
        title="Notification settings"
        read={get_notification_settings}
        save={save_settings}
        facts={FACTS}
        hidden={['manual_dnd_mode']}
        labels={LABELS}
      />
      <Group title="Consent">
        <Action label="Allow notifications" run={changed(() => set_notification_consent(true))} failed="Consent was not saved" done={() => 'Notifications allowed.'} />
        <Action label="Refuse notifications" run={changed(() => set_notification_consent(false))} failed="Consent was not saved" done={() => 'Notifications refused.'} />
        <Action
          label="Ask the desktop for permission"
          run={changed(request_notification_permission)}
          failed="The permission was not asked"
          done={(granted) => (granted ? 'The desktop shows notifications.' : `The desktop answered: ${answer_words(granted)}.`)}
        />
      </Group>
      <DoNotDisturb onChange={() => setVersion((v) => v + 1)} />
      <Group title="Test">
        <Action label="Show a test notification" run={show_test_notification} failed="The test notification was not shown" done={() => 'Sent.'} />
      </Group>
      <Stats />
    </>
  );
}
