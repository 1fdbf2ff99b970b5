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
} from '../../../bridge/settings';
import { Action, Facts, Group, RecordForm, Shown, answer_words, useRead } from './common';

function DoNotDisturb() {
  const [system, again_system] = useRead(get_system_dnd_status, "The desktop's do not disturb");
  const [active, again_active] = useRead(is_dnd_active, 'Do not disturb');
  const again = () => Promise.all([again_system(), again_active()]);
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

export function NotificationsSection() {
  return (
    <>
      <RecordForm title="Notification settings" read={get_notification_settings} save={set_notification_settings} />
      <Group title="Consent">
        <Action label="Allow notifications" run={() => set_notification_consent(true)} failed="Consent was not saved" done={() => 'Notifications allowed.'} />
        <Action label="Refuse notifications" run={() => set_notification_consent(false)} failed="Consent was not saved" done={() => 'Notifications refused.'} />
        <Action
          label="Ask the desktop for permission"
          run={request_notification_permission}
          failed="The permission was not asked"
          done={(granted) => (granted ? 'The desktop shows notifications.' : `The desktop answered: ${answer_words(granted)}.`)}
        />
      </Group>
      <DoNotDisturb />
      <Group title="Test">
        <Action label="Show a test notification" run={show_test_notification} failed="The test notification was not shown" done={() => 'Sent.'} />
      </Group>
      <Stats />
    </>
  );
}
