// A read of the meeting again (after a job's end, a recovery, the held audio's settling) that failed: the page stays
// as it was last read, with what is typed on it, and says so beside it with a way to read again.
export function RereadFailure({ error, on_again }: { error: string; on_again: () => void }) {
  return (
    <div class="reread-failure">
      <p class="error" role="alert">
        The meeting could not be read again, so it is shown as it was last read: {error}
      </p>
      <button type="button" onClick={on_again}>
        Read again
      </button>
    </div>
  );
}
