// The Integrations snapshot as a place shows it: read fresh when the place is shown, after every change the
// place makes (`refresh`), and whenever the backend announces that something of it changed. A read that fails
// keeps the last snapshot and says why; one that the backend marks retryable (the database not ready yet at
// start-up) is tried again after a pause while the place is shown.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { CommandError, error_text } from '../../../bridge/channel';
import { get_integrations_snapshot, on_integrations_change, type IntegrationsSnapshot } from '../../../bridge/integrations';
import { useNewest } from '../../../components/use_newest';

export interface SnapshotView {
  snapshot: IntegrationsSnapshot | null;
  error: string | null;
  // Moves with every snapshot drawn, for the parts that read more alongside it.
  tick: number;
  refresh: () => Promise<void>;
}

export const RETRY_MS = 2000;

function retryable(error: unknown): boolean {
  const answer = error instanceof CommandError ? error.answer : null;
  return !!answer && typeof answer === 'object' && (answer as { retryable?: unknown }).retryable === true;
}

export function useSnapshot(): SnapshotView {
  const [snapshot, set_snapshot] = useState<IntegrationsSnapshot | null>(null);
  const [error, set_error] = useState<string | null>(null);
  const [tick, set_tick] = useState(0);
  // Answers can overtake each other; only the newest read is drawn, and none after the place is gone.
  const reads = useNewest();
  const retry = useRef<ReturnType<typeof setTimeout> | null>(null);
  const refresh = useCallback(async () => {
    if (retry.current) clearTimeout(retry.current);
    retry.current = null;
    await reads.run(
      get_integrations_snapshot,
      (fresh) => {
        set_snapshot(fresh);
        set_tick((t) => t + 1);
        set_error(null);
      },
      (e) => {
        set_error(`The integrations could not be read: ${error_text(e)}`);
        if (retryable(e)) retry.current = setTimeout(() => void refresh(), RETRY_MS);
      },
    );
  }, [reads]);
  useEffect(() => {
    void refresh();
    const stop = on_integrations_change(() => void refresh());
    return () => {
      stop();
      reads.drop();
      if (retry.current) clearTimeout(retry.current);
    };
  }, [refresh, reads]);
  return { snapshot, error, tick, refresh };
}

// Runs a change and reads the snapshot again afterwards, whatever the outcome; answers the error text, if any.
export async function change_then_refresh(refresh: () => Promise<void>, change: () => Promise<unknown>): Promise<string | null> {
  try {
    await change();
    return null;
  } catch (e) {
    return error_text(e);
  } finally {
    await refresh();
  }
}
