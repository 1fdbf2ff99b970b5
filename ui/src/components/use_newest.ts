import { useEffect, useMemo } from 'preact/hooks';
import { newest_wins, type Newest } from '../bridge/newest';

// A component's own newest-wins token (bridge/newest.ts): one for its life, and whatever is still on its way when
// it goes is dropped, so no answer reaches a component that is no longer drawn.
export function useNewest(): Newest {
  const newest = useMemo(newest_wins, []);
  useEffect(() => () => newest.drop(), [newest]);
  return newest;
}
