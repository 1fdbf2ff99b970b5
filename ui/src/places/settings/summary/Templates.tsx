// Settings > Summary: the summary templates. The list with each one's sections, a template exported to a
// Markdown file or imported from one (through the file dialogs), and a custom template written as JSON, checked
// (the backend says what is wrong with it), saved under an id and deleted. Built-in templates are read only.
import { useCallback, useEffect, useState } from 'preact/hooks';
import { error_text } from '../../../bridge/channel';
import { useNewest } from '../../../components/use_newest';
import {
  api_delete_custom_template,
  api_export_template,
  api_get_template_details,
  api_import_template,
  api_list_templates,
  api_save_custom_template,
  api_validate_template,
  type SummaryTemplateInfo,
  type TemplateDetails,
} from '../../../bridge/commands';

const template_json = (d: TemplateDetails) =>
  JSON.stringify({ name: d.name, description: d.description, sections: d.sections }, null, 2);

export function Templates() {
  const [list, set_list] = useState<SummaryTemplateInfo[]>([]);
  const [chosen, set_chosen] = useState('');
  const [details, set_details] = useState<TemplateDetails | null>(null);
  const [draft_id, set_draft_id] = useState('');
  const [draft, set_draft] = useState<string | null>(null);
  const [problem, set_problem] = useState<string | null>(null);
  const [status, set_status] = useState<string | null>(null);

  // The list read after a save, a delete or an import: an older read that answers later is dropped.
  const lists = useNewest();
  const read_list = useCallback(
    (pick?: string) =>
      lists.run(
        api_list_templates,
        (l) => {
          set_list(l);
          set_chosen((c) => pick ?? (l.some((t) => t.id === c) ? c : l[0]?.id ?? ''));
        },
        (error) => set_problem(`The templates could not be listed: ${error_text(error)}`),
      ),
    [lists],
  );

  useEffect(() => {
    void read_list();
  }, [read_list]);

  useEffect(() => {
    if (!chosen) return set_details(null);
    let live = true;
    api_get_template_details(chosen).then(
      (d) => live && set_details(d),
      (error) => live && set_problem(`The template could not be read: ${error_text(error)}`),
    );
    return () => {
      live = false;
    };
  }, [chosen]);

  const act = async (work: () => Promise<string | null>, doing: string) => {
    try {
      const done = await work();
      set_problem(null);
      set_status(done);
    } catch (error) {
      set_status(null);
      set_problem(`${doing}: ${error_text(error)}`);
    }
  };

  const info = list.find((t) => t.id === chosen);

  const check = () => act(async () => `The template \u201c${await api_validate_template(draft ?? '')}\u201d is valid.`, 'The template is not valid');
  const save = () =>
    act(async () => {
      await api_validate_template(draft ?? '');
      const name = await api_save_custom_template(draft_id, draft ?? '');
      set_draft(null);
      await read_list(draft_id);
      return `The template \u201c${name}\u201d is saved.`;
    }, 'The template was not saved');
  const remove = () =>
    act(async () => {
      await api_delete_custom_template(chosen);
      await read_list('');
      set_chosen('');
      return 'The template is deleted.';
    }, 'The template was not deleted');
  const export_it = () =>
    act(async () => {
      const file = await api_export_template(chosen);
      return file ? `The template is exported to ${file}.` : null;
    }, 'The template was not exported');
  const import_it = () =>
    act(async () => {
      const id = await api_import_template();
      if (!id) return null;
      await read_list(id);
      return 'The template is imported.';
    }, 'The template was not imported');

  return (
    <section class="templates" aria-label="Summary templates">
      <h3>Summary templates</h3>
      {problem && (
        <p class="error" role="alert">
          {problem}
        </p>
      )}
      {status && !problem && <p role="status">{status}</p>}
      <div class="template-actions">
        <select aria-label="Template" value={chosen} onChange={(e) => set_chosen((e.currentTarget as HTMLSelectElement).value)}>
          {list.map((t) => (
            <option key={t.id} value={t.id}>
              {t.name}
              {t.is_builtin ? '' : ' (custom)'}
            </option>
          ))}
        </select>
        <button type="button" disabled={!chosen} onClick={() => void export_it()}>
          Export…
        </button>
        <button type="button" onClick={() => void import_it()}>
          Import…
        </button>
        <button
          type="button"
          disabled={!details}
          onClick={() => {
            set_draft_id(info && !info.is_builtin ? info.id : '');
            set_draft(details ? template_json(details) : '');
          }}
        >
          {info && !info.is_builtin ? 'Edit' : 'New from this one'}
        </button>
        {info && !info.is_builtin && (
          <button type="button" class="danger" onClick={() => void remove()}>
            Delete
          </button>
        )}
      </div>
      {details && draft === null && (
        <div class="template-details">
          <p>{details.description}</p>
          <ol>
            {details.sections.map((s, i) => (
              <li key={i}>
                <strong>{s.title}</strong> ({s.format}): {s.instruction}
              </li>
            ))}
          </ol>
        </div>
      )}
      {draft !== null && (
        <form
          class="template-editor"
          aria-label="Edit the template"
          onSubmit={(e) => {
            e.preventDefault();
            void save();
          }}
        >
          <label>
            Id <input aria-label="Template id" value={draft_id} onInput={(e) => set_draft_id((e.currentTarget as HTMLInputElement).value)} />
          </label>
          <textarea
            aria-label="Template JSON"
            rows={16}
            value={draft}
            onInput={(e) => set_draft((e.currentTarget as HTMLTextAreaElement).value)}
          />
          <div class="dialog-buttons">
            <button type="button" onClick={() => set_draft(null)}>
              Cancel
            </button>
            <button type="button" onClick={() => void check()}>
              Check
            </button>
            <button type="submit" class="primary" disabled={!draft_id.trim()}>
              Save template
            </button>
          </div>
        </form>
      )}
    </section>
  );
}
