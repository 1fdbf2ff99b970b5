import { fireEvent, render, screen } from '@testing-library/preact';
import { Switch } from './controls';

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
});
