import { fireEvent, render, screen } from '@testing-library/preact';
import { TitleField } from './TitleField';

describe('a title field', () => {
  it('keeps its title on one line of text: Enter submits the form and a pasted line break becomes a space', () => {
    const typed: string[] = [];
    const submitted = vi.fn((e: Event) => e.preventDefault());
    render(
      <form onSubmit={submitted}>
        <TitleField label="Title" value="Weekly" on_input={(v) => typed.push(v)} />
      </form>,
    );
    const field = screen.getByRole('textbox', { name: 'Title' }) as HTMLTextAreaElement;
    fireEvent.input(field, { target: { value: 'Weekly\r\n  sync\nnotes' } });
    expect(typed).toEqual(['Weekly sync notes']);
    expect(field.value).toBe('Weekly sync notes');
    fireEvent.keyDown(field, { key: 'Enter' });
    expect(submitted).toHaveBeenCalledTimes(1);
  });
});
