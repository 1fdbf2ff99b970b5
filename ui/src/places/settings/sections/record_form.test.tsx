import { act, fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { Held } from '../../../test/scripted_channel';
import { RecordForm, Shown, useRead } from './common';

// A record form whose save and read-back answer when the test says, so a person can type while they are away.
function form(initial: { enabled: boolean; name: string; limit?: number }) {
  const saves = new Held();
  const reads = new Held();
  let first = true;
  render(
    <RecordForm
      title="Profile"
      read={() => {
        if (first) {
          first = false;
          return Promise.resolve(initial);
        }
        return reads.answer({}) as Promise<object>;
      }}
      save={(record) => saves.answer({ record }) as Promise<unknown>}
      labels={{ enabled: 'Enabled', name: 'Name', limit: 'Limit' }}
    />,
  );
  return { saves, reads };
}

const name_box = () => screen.getByRole('textbox', { name: 'Name' }) as HTMLInputElement;
const enabled_box = () => screen.getByRole('checkbox', { name: 'Enabled' }) as HTMLInputElement;
const settled = () => new Promise((r) => setTimeout(r, 0));

describe('a record form keeps what is typed while a save is away', () => {
  it.each([
    {
      name: 'the read-back of a switch saved before the typing',
      answer: async ({ saves, reads }: ReturnType<typeof form>) => {
        saves.settle(0, null);
        await waitFor(() => expect(reads.calls).toHaveLength(1));
        reads.settle(0, { enabled: false, name: 'Ann' });
      },
      enabled: false,
    },
    {
      name: 'a failed save of a switch, put back as stored',
      answer: async ({ saves }: ReturnType<typeof form>) => saves.refuse(0, 'disk full'),
      enabled: true,
    },
  ])('$name leaves the text box as typed', async ({ answer, enabled }) => {
    const held = form({ enabled: true, name: 'Ann' });
    fireEvent.click(await screen.findByRole('checkbox', { name: 'Enabled' }));
    await waitFor(() => expect(held.saves.calls).toHaveLength(1));
    expect(held.saves.calls[0].args.record).toEqual({ enabled: false, name: 'Ann' });
    fireEvent.input(name_box(), { target: { value: 'Ann Bo' } }); // typed after the save was sent
    await answer(held);
    await settled();
    await settled();
    expect(name_box().value).toBe('Ann Bo');
    expect(enabled_box().checked).toBe(enabled);
  });

  it('a number typed again while its own save is away is not replaced by what the backend kept', async () => {
    const held = form({ enabled: true, name: 'Ann', limit: 10 });
    const limit = (await screen.findByRole('textbox', { name: 'Limit' })) as HTMLInputElement;
    fireEvent.input(limit, { target: { value: '500' } });
    fireEvent.change(limit, { target: { value: '500' } });
    await waitFor(() => expect(held.saves.calls).toHaveLength(1));
    fireEvent.input(limit, { target: { value: '42' } });
    held.saves.settle(0, null);
    await waitFor(() => expect(held.reads.calls).toHaveLength(1));
    // The backend keeps at most 300; inside act, so the number's own effects have run when it ends.
    await act(async () => {
      held.reads.settle(0, { enabled: true, name: 'Ann', limit: 300 });
      await settled();
      await settled();
    });
    await screen.findByText(/Limit is stored as 300/);
    expect((screen.getByRole('textbox', { name: 'Limit' }) as HTMLInputElement).value).toBe('42');
  });
});

function Reader({ read }: { read: () => Promise<string> }) {
  const [value, again] = useRead(read, 'The value');
  return (
    <>
      <Shown read={value}>{(v) => <p>value: {v}</p>}</Shown>
      <button type="button" onClick={() => void again()}>
        Again
      </button>
    </>
  );
}

it('a section read afresh twice shows the newer read, whichever answers last', async () => {
  const held = new Held();
  render(<Reader read={() => held.answer({}) as Promise<string>} />);
  held.settle(0, 'first');
  await screen.findByText('value: first');
  fireEvent.click(screen.getByRole('button', { name: 'Again' }));
  fireEvent.click(screen.getByRole('button', { name: 'Again' }));
  held.settle(2, 'newest');
  await screen.findByText('value: newest');
  held.settle(1, 'older');
  await settled();
  expect(screen.getByText(/^value:/).textContent).toBe('value: newest');
});
