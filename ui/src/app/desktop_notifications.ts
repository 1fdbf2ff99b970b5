// The desktop notifications whose moment only the page sees: a recording paused or resumed (from the window, the
// pill, the tray or the hot key alike: the events say so) and an import or a retranscription finished. The texts
// are the page's own (listed in ui/README.md); whether one is shown is the backend's word, by the switches of
// Settings > Notifications, the consent and do-not-disturb.
import { EVENTS, on } from '../bridge/events';
import { show_notification, type PageNotificationKind } from '../bridge/settings';

export const NOTIFICATION_TEXTS = {
  paused: 'The recording is paused.',
  resumed: 'The recording goes on.',
  imported: 'The imported audio is transcribed.',
  retranscribed: 'The meeting is transcribed again.',
} as const;

// A notification is a courtesy: one the desktop could not show changes nothing on the page, so it is not reported.
function notify(kind: PageNotificationKind, body: string): void {
  void show_notification(kind, body).catch(() => {});
}

export function follow_desktop_notifications(): () => void {
  const stops = [
    on(EVENTS.RECORDING_PAUSED, () => notify('RecordingPaused', NOTIFICATION_TEXTS.paused)),
    on(EVENTS.RECORDING_RESUMED, () => notify('RecordingResumed', NOTIFICATION_TEXTS.resumed)),
    on(EVENTS.JOB_COMPLETED, (p) => {
      if (p?.kind === 'import') notify('TranscriptionComplete', NOTIFICATION_TEXTS.imported);
      else if (p?.kind === 'retranscription') notify('TranscriptionComplete', NOTIFICATION_TEXTS.retranscribed);
    }),
  ];
  return () => stops.forEach((stop) => stop());
}
