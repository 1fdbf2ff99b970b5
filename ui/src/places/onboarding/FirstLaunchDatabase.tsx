// The first launch's database: look, without asking, for the database of an older edition and of a Homebrew
// installation; offer to bring one of them (or one the user picks) along, or to start with a fresh one. The
// page goes on when the backend sends "database-initialized" (launch.ts), not when the command answers.
import { signal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import { error_text } from '../../bridge/channel';
import {
  check_halvy_edition_database,
  check_halvy_edition_models,
  check_homebrew_database,
  detect_legacy_database,
  get_halvy_edition_database_path,
  import_and_initialize_database,
  initialize_fresh_database,
  select_legacy_database_path,
} from '../../bridge/commands';
import { format_bytes } from '../../components/format';

// Where a Homebrew installation on Linux keeps the application's database (the page's own choice: the backend
// only checks the path it is given).
export const HOMEBREW_DATABASE_PATH = '/home/linuxbrew/.linuxbrew/var/corvane-zyle/corvane_meetings.sqlite';

export interface Found {
  label: string;
  path: string;
  size: number;
  models?: number;
}

const found = signal<Found[]>([]);
const looking = signal(true);
const busy = signal(false);
const failure = signal<string | null>(null);
const picked_nothing = signal<string | null>(null);

async function look(): Promise<void> {
  looking.value = true;
  const out: Found[] = [];
  const [database, path, models] = await Promise.all([
    check_halvy_edition_database().catch(() => null),
    get_halvy_edition_database_path().catch(() => null),
    check_halvy_edition_models().catch(() => null),
  ]);
  if (database && path) out.push({ label: 'Halvy edition', path, size: database.size, models: models?.model_count });
  const brew = await check_homebrew_database(HOMEBREW_DATABASE_PATH).catch(() => null);
  if (brew) out.push({ label: 'Homebrew installation', path: HOMEBREW_DATABASE_PATH, size: brew.size });
  found.value = out;
  looking.value = false;
}

async function run(what: () => Promise<unknown>, doing: string): Promise<void> {
  busy.value = true;
  failure.value = null;
  try {
    await what();
  } catch (error) {
    failure.value = `${doing}: ${error_text(error)}`;
  } finally {
    busy.value = false;
  }
}

async function choose_earlier(): Promise<void> {
  picked_nothing.value = null;
  const chosen = await select_legacy_database_path();
  if (!chosen) return;
  const database = await detect_legacy_database(chosen);
  if (!database) {
    picked_nothing.value = `No database was found at ${chosen}.`;
    return;
  }
  await import_and_initialize_database(database);
}

export function FirstLaunchDatabase() {
  useEffect(() => {
    found.value = [];
    failure.value = null;
    picked_nothing.value = null;
    void look();
  }, []);
  return (
    <section class="onboarding first-launch" aria-labelledby="first-launch-title">
      <h1 id="first-launch-title">Welcome to Corvane Zyle</h1>
      <p>Corvane keeps your meetings in a database on this computer. Start with an empty one, or bring the meetings of an earlier installation along.</p>
      {looking.value ? (
        <p role="status">Looking for an earlier installation…</p>
      ) : (
        found.value.map((f) => (
          <div class="card" key={f.path}>
            <p>
              Found the database of a {f.label}: {f.path} ({format_bytes(f.size)})
              {f.models !== undefined ? `, with ${f.models} model file(s)` : ''}.
            </p>
            <button
              type="button"
              disabled={busy.value}
              onClick={() => run(() => import_and_initialize_database(f.path), 'The database could not be imported')}
            >
              Import from the {f.label}
            </button>
          </div>
        ))
      )}
      <div class="actions">
        <button
          type="button"
          class="primary"
          disabled={busy.value}
          onClick={() => run(initialize_fresh_database, 'The database could not be created')}
        >
          Start with a new database
        </button>
        <button
          type="button"
          disabled={busy.value}
          onClick={() => run(choose_earlier, 'The database could not be imported')}
        >
          Choose an earlier database…
        </button>
      </div>
      {picked_nothing.value && <p role="status">{picked_nothing.value}</p>}
      {failure.value && (
        <p class="error" role="alert">
          {failure.value}
        </p>
      )}
    </section>
  );
}
