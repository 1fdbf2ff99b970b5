// A second store of recordings found by the launch clean-up ("recordings-cleanup-double-store" {path}): a folder
// that still holds recordings while recordings go elsewhere. The program never removes it, so the notice names
// both folders and says what the person can do; it stays until dismissed, since the event is sent once, shortly
// after launch (the channel holds it until this listener is there, bridge.js). The folder in use opens from it;
// no command opens the other one, so it is named in words only.
import { error_text } from '../bridge/channel';
import { EVENTS, on } from '../bridge/events';
import { get_recordings_location_info, open_recordings_folder } from '../bridge/settings';
import { show_notice } from './notices';

export function follow_double_store(): () => void {
  return on(EVENTS.DOUBLE_STORE, (p) => {
    const path = (p as { path?: unknown } | null)?.path;
    if (typeof path !== 'string' || !path) return;
    void get_recordings_location_info().then(
      (info) => say(path, `Recordings now go to “${info.path}” (Settings › General)`),
      (error) => say(path, `The folder recordings now go to could not be read (${error_text(error)})`),
    );
  });
}

function say(path: string, in_use: string): void {
  show_notice(
    'info',
    `Recordings are also kept in “${path}”. ${in_use}. The program removes nothing there: open it in the file manager to look, and delete it by hand if its recordings are no longer needed.`,
    `double-store:${path}`,
    { stays: true, action: { label: 'Open the folder in use', run: open_recordings_folder, failed: 'The folder did not open' } },
  );
}
