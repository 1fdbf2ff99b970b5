// The page's places as hash routes ("#/meetings", "#/meeting/<id>", "#/settings/<section>", ...), parsed into a
// `Route` and kept in the `route` signal, which follows every change of the address's hash. A page loaded under
// the path "/settings" (the tray's "Settings" item) is moved to "/#/settings/general" before anything is shown.
import { signal } from '@preact/signals';

export const SETTINGS_SECTIONS = [
  'general',
  'transcription',
  'summary',
  'speakers',
  'notifications',
  'detection',
  'shortcut',
  'privacy',
  'integrations',
  'apps-and-scripts',
  'diagnostics',
] as const;
export type SettingsSection = (typeof SETTINGS_SECTIONS)[number];

export type Route =
  | { place: 'meetings' }
  | { place: 'meeting'; id: string }
  | { place: 'recording' }
  | { place: 'jobs' }
  | { place: 'settings'; section: SettingsSection };

export const DEFAULT_ROUTE: Route = { place: 'meetings' };

// The route a hash names; an unknown hash (or none) is the meetings place, an unknown settings section the
// general one. A meeting id is taken as the hash carries it, decoded once.
export function parse_route(hash: string): Route {
  const parts = hash.replace(/^#\/?/, '').split('/');
  const [place, rest] = [parts[0], parts.slice(1).join('/')];
  switch (place) {
    case 'meeting': {
      if (!rest) return DEFAULT_ROUTE;
      let id = rest;
      try {
        id = decodeURIComponent(rest);
      } catch {
        // a malformed escape stays as it was written
      }
      return { place: 'meeting', id };
    }
    case 'recording':
    case 'jobs':
    case 'meetings':
      return { place };
    case 'settings': {
      const section = (SETTINGS_SECTIONS as readonly string[]).includes(parts[1] ?? '')
        ? (parts[1] as SettingsSection)
        : 'general';
      return { place: 'settings', section };
    }
    default:
      return DEFAULT_ROUTE;
  }
}

export function route_hash(route: Route): string {
  switch (route.place) {
    case 'meeting':
      return `#/meeting/${encodeURIComponent(route.id)}`;
    case 'settings':
      return `#/settings/${route.section}`;
    default:
      return `#/${route.place}`;
  }
}

export const route = signal<Route>(DEFAULT_ROUTE);

// A place holding unsaved work may refuse to be left: the guard answers false and asks the person itself, and
// `navigate_anyway` goes on once they have said so.
type LeaveGuard = (to: Route) => boolean;
let leave_guard: LeaveGuard | null = null;
export function set_leave_guard(guard: LeaveGuard | null): void {
  leave_guard = guard;
}
const leaves = (to: Route) => route_hash(to) === route_hash(route.value) || !leave_guard || leave_guard(to);

export function navigate_anyway(to: Route): void {
  const hash = route_hash(to);
  route.value = to;
  if (window.location.hash !== hash) window.location.hash = hash;
}

export function navigate(to: Route): void {
  if (leaves(to)) navigate_anyway(to);
}

// Paths other than the page itself that the shell loads with the interface, and where each one leads.
const PATH_ROUTES: Record<string, Route> = {
  '/settings': { place: 'settings', section: 'general' },
};

// Moves a page loaded under a known path to the page root with that path's route, and starts following the hash.
export function start_routing(): () => void {
  const path = window.location.pathname.replace(/\/+$/, '');
  const from_path = PATH_ROUTES[path];
  if (from_path) {
    window.history.replaceState(null, '', `/${route_hash(from_path)}`);
  }
  const follow = () => {
    const to = parse_route(window.location.hash);
    if (leaves(to)) route.value = to;
    else window.history.replaceState(null, '', route_hash(route.value)); // stay, the address too
  };
  follow();
  window.addEventListener('hashchange', follow);
  return () => window.removeEventListener('hashchange', follow);
}
