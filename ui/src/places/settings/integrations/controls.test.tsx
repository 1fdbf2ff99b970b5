import { act, fireEvent, render, screen } from '@testing-library/preact';
import { useState } from 'preact/hooks';
import { keep_focus_through_disabling } from '../../../components/focus';
import { Switch } from './controls';

// Lets the page's focus watch hear a change of `disabled` (mutations are delivered after the step that made them).
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('a switch by keyboard', () => {
  it.each([
    [false, false, [true]],
    [true, false, [false]],
    [false, true, []],
  ])('Enter on a switch that is %s (disabled: %s) flips it to %j and sends no form', (checked, disabled, flips) => {
    const changes: boolean[] = [];
    const submit = vi.fn((e: Event) => e.preventDefault());
    render(
      <form onSubmit={submit}>
        <Switch label="Allow the API" checked={checked} disabled={disabled} onChange={(on) => changes.push(on)} />
      </form>,
    );
    const entered = fireEvent.keyDown(screen.getByRole('switch', { name: 'Allow the API' }), { key: 'Enter' });
    expect(changes).toEqual(flips);
    // The key's default (a check box's implicit submission) is taken.
    expect(entered).toBe(false);
    expect(submit).not.toHaveBeenCalled();
  });

  it('has the focus back once the change it started is done', async () => {
    let done = () => {};
    function Owner() {
      const [on, set_on] = useState(false);
      const [busy, set_busy] = useState(false);
      done = () => set_busy(false);
      return <Switch label="Allow the API" checked={on} disabled={busy} onChange={(next) => {
            set_busy(true);
            set_on(next);
          }}
        />;
    }
    // The page's focus watch, as the page installs it.
    const stop_watch = keep_focus_through_disabling();
    render(<Owner />);
    const box = screen.getByRole('switch', { name: 'Allow the API' }) as HTMLInputElement;
    box.focus();
    fireEvent.keyDown(box, { key: 'Enter' });
    expect(box.disabled).toBe(true);
    await settle();
    // The browser takes the focus off a control disabled under it (the document here keeps it).
    const focus = vi.spyOn(box, 'focus');
    const active = vi.spyOn(document, 'activeElement', 'get').mockReturnValue(document.body);
    act(() => done());
    await settle();
    expect(box.checked).toBe(true);
    expect(focus).toHaveBeenCalledOnce();
    active.mockRestore();
    stop_watch();
  });
});
