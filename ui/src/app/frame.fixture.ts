import { fresh_status } from '../places/onboarding/walk';

// What the backend answers the frame at a launch past the onboarding, with no older installation found.
export const FRAME_ANSWERS: Record<string, unknown> = {
  check_first_launch: false,
  get_onboarding_status: { ...fresh_status(), completed: true, current_step: 8 },
  api_get_meetings: [],
  is_recording: false,
  deeplink_drain_launch_links: null,
  get_held_audio: [],
  check_halvy_edition_database: null,
  get_halvy_edition_database_path: null,
  check_halvy_edition_models: null,
  check_homebrew_database: null,
};
