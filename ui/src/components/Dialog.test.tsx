import { fireEvent, render, screen } from '@testing-library/preact';
import { useState } from 'preact/hooks';
import { Dialog } from './Dialog';

function Page({ alert = false }: { alert?: boolean }) {
  const [open, set_open] = useState(false);
  return (
    <>
      <button type="button" onClick={() => set_open(true)}>
        Open
      </button>
      <input aria-label="Behind" />
      {open && (
        <Dialog title="Leave the meeting?" alert={alert} on_cancel={() => set_open(false)}>
          <input aria-label="Inside" />
          <button type="button" disabled>
            Never
          </button>
          <button type="button" data-autofocus onClick={() => set_open(false)}>
            Stay
          </button>
          <button type="button">Leave</button>
        </Dialog>
      )}
    </>
  );
}

const tab = (shift = false) => fireEvent.keyDown(document.activeElement!, { key: 'Tab', shiftKey: shift });

describe('the dialog', () => {
  it('takes focus, keeps Tab inside, closes on Escape and gives focus back to its opener', () => {
    render(<Page />);
    const opener = screen.getByRole('button', { name: 'Open' });
    opener.focus();
    fireEvent.click(opener);
    const dialog = screen.getByRole('dialog', { name: 'Leave the meeting?' });
    expect(dialog.getAttribute('aria-modal')).toBe('true');
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Stay' }));

    screen.getByRole('button', { name: 'Leave' }).focus();
    tab();
    expect(document.activeElement).toBe(screen.getByLabelText('Inside'));
    tab(true);
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Leave' }));

    // A focus that escapes to the page behind is brought back in.
    screen.getByLabelText('Behind').focus();
    expect(dialog.contains(document.activeElement)).toBe(true);

    fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it('is an alertdialog for an interrupting question, named by its title', () => {
    render(<Page alert />);
    fireEvent.click(screen.getByRole('button', { name: 'Open' }));
    expect(screen.getByRole('alertdialog', { name: 'Leave the meeting?' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Stay' }));
    expect(screen.queryByRole('alertdialog')).toBeNull();
  });
});
