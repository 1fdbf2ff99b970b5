import { parse_route, route, route_hash, start_routing } from './routes';

describe('hash routes', () => {
  it.each([
    ['', { place: 'meetings' }],
    ['#/meetings', { place: 'meetings' }],
    ['#/nowhere', { place: 'meetings' }],
    ['#/meeting/abc-1', { place: 'meeting', id: 'abc-1' }],
    ['#/meeting/a%20b', { place: 'meeting', id: 'a b' }],
    ['#/meeting/%zz', { place: 'meeting', id: '%zz' }],
    ['#/meeting/', { place: 'meetings' }],
    ['#/recording', { place: 'recording' }],
    ['#/jobs', { place: 'jobs' }],
    ['#/settings', { place: 'settings', section: 'general' }],
    ['#/settings/apps-and-scripts', { place: 'settings', section: 'apps-and-scripts' }],
    ['#/settings/unknown', { place: 'settings', section: 'general' }],
  ])('%s', (hash, expected) => {
    expect(parse_route(hash)).toEqual(expected);
  });

  it('writes back what it reads', () => {
    for (const hash of ['#/meetings', '#/meeting/a%20b', '#/settings/integrations', '#/jobs']) {
      expect(route_hash(parse_route(hash))).toBe(hash);
    }
  });

  it('moves a page loaded under /settings to the general settings', () => {
    window.history.replaceState(null, '', '/settings');
    const stop = start_routing();
    expect(window.location.pathname).toBe('/');
    expect(window.location.hash).toBe('#/settings/general');
    expect(route.value).toEqual({ place: 'settings', section: 'general' });
    stop();
  });
});
