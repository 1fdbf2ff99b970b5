// Newest wins: a read made after an action (a save, a search, an event) can answer after a newer read or after
// what it answers for is gone (the search box emptied, the place left). Each read of one token overtakes every
// read of that token before it, and `drop` overtakes them all: an overtaken read's answer, or its failure, is
// never used, so a late answer can never draw over a newer one.
//
//   const search = newest_wins();
//   void search.run(() => api_search_transcripts(q), set_found, (error) => set_failed(error_text(error)));
//   search.drop(); // the box was emptied: whatever is still on its way is dropped
export interface Newest {
  // Runs `read`; `take` gets its answer and `failed` its failure only while no newer run or drop came since.
  // Answers whether the answer was used.
  run<T>(read: () => Promise<T>, take: (value: T) => void, failed?: (error: unknown) => void): Promise<boolean>;
  drop(): void;
}

export function newest_wins(): Newest {
  let at = 0;
  return {
    async run<T>(read: () => Promise<T>, take: (value: T) => void, failed?: (error: unknown) => void) {
      const mine = ++at;
      try {
        const value = await read();
        if (mine !== at) return false;
        take(value);
        return true;
      } catch (error) {
        if (mine !== at) return false;
        if (!failed) throw error;
        failed(error);
        return false;
      }
    },
    drop() {
      ++at;
    },
  };
}
