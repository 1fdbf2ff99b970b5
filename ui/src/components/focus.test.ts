import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { keep_focus_through_disabling } from './focus';

// Lets the mutation observer see what a step changed.
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('a control disabled while it held the focus', () => {
  let stop: () => void;
  let save: HTMLButtonElement;
  let other: HTMLInputElement;
  beforeEach(() => {
    document.body.innerHTML = '<input id="other"><button id="save">Save</button>';
    save = document.getElementById('save') as HTMLButtonElement;
    other = document.getElementById('other') as HTMLInputElement;
    stop = keep_focus_through_disabling();
  });
  afterEach(() => stop());

  // The browser drops the focus of a control it disables; the document keeps it (and will not blur a disabled
  // control), so the tests drop it first, as the browser does at the same moment.
  const disable_under_focus = async () => {
    save.blur();
    save.disabled = true;
    await settle();
  };

  it.each([
    ['nothing else happened', async () => {}, true],
    ['the person clicked elsewhere', async () => document.body.dispatchEvent(new Event('pointerdown', { bubbles: true })), false],
    ['the focus went elsewhere', async () => other.focus(), false],
  ])('takes the focus back once enabled when %s', async (_, meanwhile, back) => {
    save.focus();
    await disable_under_focus();
    expect(document.activeElement).toBe(document.body);
    await meanwhile();
    save.disabled = false;
    await settle();
    expect(document.activeElement === save).toBe(back);
  });

  it('leaves a control alone that did not hold the focus when it was disabled', async () => {
    other.focus();
    other.blur();
    save.disabled = true;
    await settle();
    save.disabled = false;
    await settle();
    expect(document.activeElement).toBe(document.body);
  });
});
