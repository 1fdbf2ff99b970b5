// The custom OpenAI-compatible endpoint that summaries can be written by (provider "custom-openai"): its
// address, model and key, saved together, and a connection test that sends one tiny request.
import {
  api_get_custom_openai_config,
  api_save_custom_openai_config,
  api_test_custom_openai_connection,
  type CustomOpenAIConfig,
} from '../../../bridge/settings';
import { Group, KeySaveButton, OutcomeText, Shown, useOutcome, useRead, useUnsaved } from '../sections/common';

const NO_CUSTOM: CustomOpenAIConfig = { endpoint: '', apiKey: null, model: '', maxTokens: null, temperature: null, topP: null };

export function CustomEndpoint() {
  const unsaved = useUnsaved('the custom endpoint');
  const [read, , put] = useRead(async () => {
    const answer = await api_get_custom_openai_config();
    if (!answer.success) throw answer.error ?? 'no answer';
    return answer.data ?? NO_CUSTOM;
  }, 'The custom endpoint');
  const set = (next: CustomOpenAIConfig) => {
    unsaved.changed();
    put(next);
  };
  const [saved, save, saving] = useOutcome();
  const [tested, test, testing] = useOutcome();
  return (
    <Group title="Custom OpenAI-compatible endpoint">
      <Shown read={read}>
        {(c) => (
          <form
            aria-label="Custom endpoint"
            onSubmit={(e) => {
              e.preventDefault();
              void save(
                async () => {
                  const answer = await api_save_custom_openai_config({ ...c, endpoint: c.endpoint.trim(), model: c.model.trim() });
                  if (!answer.success) throw answer.error ?? 'no answer';
                },
                'The endpoint was not saved',
                () => 'Endpoint saved.',
              ).then((done) => done && unsaved.saved());
            }}
          >
            <label>
              Endpoint{' '}
              <input type="url" value={c.endpoint} onInput={(e) => set({ ...c, endpoint: (e.target as HTMLInputElement).value })} />
            </label>{' '}
            <label>
              Model{' '}
              <input type="text" value={c.model} onInput={(e) => set({ ...c, model: (e.target as HTMLInputElement).value })} />
            </label>{' '}
            <label>
              Endpoint key{' '}
              <input
                type="password"
                autocomplete="off"
                value={c.apiKey ?? ''}
                onInput={(e) => set({ ...c, apiKey: (e.target as HTMLInputElement).value || null })}
              />
            </label>{' '}
            <KeySaveButton label="Save endpoint" saving={saving} with_key={!!c.apiKey} />{' '}
            <button
              type="button"
              disabled={testing}
              onClick={() =>
                void test(
                  async () => {
                    // The envelope always succeeds: whether the endpoint answered is in its data.
                    const { data } = await api_test_custom_openai_connection({
                      endpoint: c.endpoint.trim(),
                      apiKey: c.apiKey ?? '',
                      model: c.model.trim(),
                    });
                    if (!data.success) throw data.error ?? 'no answer';
                    return data;
                  },
                  'The endpoint did not answer',
                  (d) => `The endpoint answered in ${d.latencyMs} ms.`,
                )
              }
            >
              Test connection
            </button>
            <OutcomeText outcome={saved} />
            <OutcomeText outcome={tested} />
          </form>
        )}
      </Shown>
    </Group>
  );
}
