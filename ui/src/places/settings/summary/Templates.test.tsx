import { fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { install_scripted, fail } from '../../../test/scripted_channel';
import { Templates } from './Templates';

const LIST = [
  { id: 'standard_meeting', name: 'Standard meeting', description: 'd', is_builtin: true, is_recommended: true },
  { id: 'mine', name: 'Mine', description: 'm', is_builtin: false, is_recommended: false },
];
const DETAILS = {
  id: 'standard_meeting',
  name: 'Standard meeting',
  description: 'The usual',
  sections: [{ title: 'Decisions', instruction: 'List the decisions', format: 'list' }],
};

describe('the summary templates', () => {
  it('makes a custom template from a built-in one, refuses an invalid one with the reason, and saves a valid one', async () => {
    const channel = install_scripted({
      api_list_templates: LIST,
      api_get_template_details: DETAILS,
      api_validate_template: ({ templateJson }: Record<string, unknown>) => {
        if (!String(templateJson).includes('"sections"')) throw 'missing field `sections`';
        return 'Standard meeting';
      },
      api_save_custom_template: 'Standard meeting',
    });
    render(<Templates />);
    await screen.findByText('Decisions');
    fireEvent.click(screen.getByRole('button', { name: 'New from this one' }));
    const json = screen.getByRole('textbox', { name: 'Template JSON' }) as HTMLTextAreaElement;
    expect(JSON.parse(json.value)).toEqual({ name: DETAILS.name, description: DETAILS.description, sections: DETAILS.sections });

    fireEvent.input(screen.getByRole('textbox', { name: 'Template id' }), { target: { value: 'team' } });
    fireEvent.input(json, { target: { value: '{"name": "x"}' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save template' }));
    expect((await screen.findByRole('alert')).textContent).toBe('The template was not saved: missing field `sections`');
    expect(channel.called('api_save_custom_template')).toEqual([]);

    const good = JSON.stringify({ name: 'Team', description: '', sections: DETAILS.sections });
    fireEvent.input(json, { target: { value: good } });
    fireEvent.click(screen.getByRole('button', { name: 'Save template' }));
    await screen.findByText('The template “Standard meeting” is saved.');
    expect(channel.called('api_save_custom_template')).toEqual([{ templateId: 'team', templateJson: good }]);
  });

  it('deletes only a custom template, and exports and imports through the dialogs', async () => {
    const channel = install_scripted({
      api_list_templates: LIST,
      api_get_template_details: ({ templateId }: Record<string, unknown>) => ({ ...DETAILS, id: templateId }),
      api_delete_custom_template: null,
      api_export_template: '/home/u/mine.md',
      api_import_template: '',
    });
    render(<Templates />);
    await screen.findByText('Decisions');
    expect(screen.queryByRole('button', { name: 'Delete' })).toBeNull();
    fireEvent.change(screen.getByRole('combobox', { name: 'Template' }), { target: { value: 'mine' } });
    fireEvent.click(await screen.findByRole('button', { name: 'Export…' }));
    await screen.findByText('The template is exported to /home/u/mine.md.');
    expect(channel.called('api_export_template')).toEqual([{ templateId: 'mine' }]);

    fireEvent.click(screen.getByRole('button', { name: 'Import…' }));
    await waitFor(() => expect(channel.called('api_import_template')).toHaveLength(1));
    expect(screen.queryByRole('status')).toBeNull(); // a cancelled dialog says nothing

    channel.answer('api_delete_custom_template', fail('permission denied'));
    fireEvent.click(screen.getByRole('button', { name: 'Delete' }));
    expect((await screen.findByRole('alert')).textContent).toBe('The template was not deleted: permission denied');
    expect(channel.called('api_delete_custom_template')).toEqual([{ templateId: 'mine' }]);
  });
});
