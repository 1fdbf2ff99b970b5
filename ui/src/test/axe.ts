// The accessibility check of the component tests: axe-core over what a test has drawn, each violation in words
// (the rule, what it asks, and every element it found), so a failing test names what to fix.
import axe from 'axe-core';

export interface AxeOptions {
  // A place drawn without the frame lies in no landmark; the frame's own test checks the landmarks.
  whole_page?: boolean;
}

async function axe_violations(root: Element = document.body, options: AxeOptions = {}): Promise<string[]> {
  const result = await axe.run(root, {
    resultTypes: ['violations'],
    rules: {
      // The document computes no colours; the contrast of every pair the pages draw is checked in tokens.test.ts.
      'color-contrast': { enabled: false },
      // Content outside a landmark: a place rendered alone has no frame around it, whose `main` holds it.
      region: { enabled: options.whole_page ?? false },
      // Whether a control's name contains its visible words: the rule first asks whether the text is an icon
      // font's ligature by drawing it on a canvas, which the document does not have, so it cannot decide here.
      'label-content-name-mismatch': { enabled: false },
    },
  });
  return result.violations.map(
    (v) => `${v.id}: ${v.help}\n${v.nodes.map((n) => `  ${n.target.join(' ')}: ${n.failureSummary ?? ''}`).join('\n')}`,
  );
}

const LIVE = '[aria-live]:not([aria-live="off"]), [role="alert"], [role="status"], [role="log"], [role="marquee"], [role="timer"]';

// A live region inside another is announced twice, or not at all, depending on the screen reader: each live
// region found inside another one, as "<outer> > <inner>".
function nested_live_regions(root: Element = document.body): string[] {
  const named = (e: Element) => `${e.tagName.toLowerCase()}${e.getAttribute('role') ? `[role=${e.getAttribute('role')}]` : ''}${e.getAttribute('aria-label') ? `[${e.getAttribute('aria-label')}]` : ''}`;
  return Array.from(root.querySelectorAll(LIVE)).flatMap((inner) => {
    const outer = inner.parentElement?.closest(LIVE);
    return outer ? [`${named(outer)} > ${named(inner)}`] : [];
  });
}

// What a test asserts empty: every axe violation and every nested live region of what is drawn.
export async function a11y_faults(root: Element = document.body, options: AxeOptions = {}): Promise<string[]> {
  return [...(await axe_violations(root, options)), ...nested_live_regions(root)];
}
