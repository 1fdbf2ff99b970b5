// @vitest-environment node
// The built page folder as the shell serves it: both pages at its root with the injected channel beside them,
// assets addressed from the root (the page is also loaded under "/settings"), and nothing fetched from outside.
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { build } from 'vite';

it('builds the pages the shell serves', async () => {
  const out = mkdtempSync(join(tmpdir(), 'corvane-ui-'));
  try {
    process.env.CORVANE_UI_OUT = out;
    await build({ configFile: join(import.meta.dirname, '..', 'vite.config.ts'), logLevel: 'silent' });
    const top = readdirSync(out).sort();
    expect(top).toEqual(['assets', 'bridge.js', 'floating-button.html', 'index.html']);
    expect(readFileSync(join(out, 'bridge.js'), 'utf8')).toBe(readFileSync(join(import.meta.dirname, '..', 'bridge.js'), 'utf8'));
    for (const page of ['index.html', 'floating-button.html']) {
      const html = readFileSync(join(out, page), 'utf8');
      expect(html).toMatch(/<script type="module" crossorigin src="\/assets\/[^"]+\.js"><\/script>/);
      expect(html).toContain('Content-Security-Policy');
    }
    // No address outside the app's own scheme, except the loopback audio server the policy admits (the XML
    // namespace names of the renderer are names, never fetched, and the gateway's loopback origin, built from
    // its port, is shown and opened in the browser, never fetched).
    for (const file of readdirSync(join(out, 'assets'))) {
      const text = readFileSync(join(out, 'assets', file), 'utf8');
      expect(text.match(/https?:\/\/(?!localhost:9876|127\.0\.0\.1:9876|127\.0\.0\.1:\$\{|www\.w3\.org\/)[a-z0-9.-]+/gi) ?? []).toEqual([]);
    }
  } finally {
    delete process.env.CORVANE_UI_OUT;
    rmSync(out, { recursive: true, force: true });
  }
}, 60_000);
