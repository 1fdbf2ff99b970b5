// The custom words of the transcription settings as a list to edit: each word or phrase with its optional
// category and its own matching threshold (empty: the record's threshold applies), removed or added one at a
// time. It is the `words` editor of the custom-words record form, which saves the record as each change is done.
import { useState } from 'preact/hooks';
import { NumberField, number_or_refusal } from '../../../components/NumberField';
import type { KeyEditor } from '../sections/common';

export interface CustomWord {
  word: string;
  category: string | null;
  threshold: number | null;
}

const THRESHOLD = { min: 0, max: 1 };

function WordRow(p: {
  word: CustomWord;
  index: number;
  onChange: (next: CustomWord, commit: boolean) => void;
  onRemove: () => void;
}) {
  const [threshold, setThreshold] = useState(p.word.threshold === null ? '' : String(p.word.threshold));
  const name = p.word.word || `word ${p.index + 1}`;
  const read_threshold = (text: string) => number_or_refusal(text, THRESHOLD, `The threshold of ${name}`);
  return (
    <li class="custom-word">
      <label>
        Word{' '}
        <input
          type="text"
          aria-label={`Word ${p.index + 1}`}
          value={p.word.word}
          onInput={(e) => p.onChange({ ...p.word, word: (e.target as HTMLInputElement).value }, false)}
          onChange={(e) => p.onChange({ ...p.word, word: (e.target as HTMLInputElement).value.trim() }, true)}
        />
      </label>{' '}
      <label>
        Category{' '}
        <input
          type="text"
          aria-label={`Category of ${name}`}
          value={p.word.category ?? ''}
          onInput={(e) => p.onChange({ ...p.word, category: (e.target as HTMLInputElement).value || null }, false)}
          onChange={(e) => p.onChange({ ...p.word, category: (e.target as HTMLInputElement).value.trim() || null }, true)}
        />
      </label>{' '}
      <NumberField
        label={`Threshold of ${name} (0 to 1; empty: the matching threshold)`}
        text={threshold}
        rules={THRESHOLD}
        onText={setThreshold}
        onCommit={(done) => {
          const read = read_threshold(done);
          if ('value' in read) p.onChange({ ...p.word, threshold: read.value }, true);
        }}
      />{' '}
      <button type="button" onClick={p.onRemove}>
        Remove {name}
      </button>
    </li>
  );
}

export const CustomWordsEditor: KeyEditor = ({ value, onChange }) => {
  const words = Array.isArray(value) ? (value as CustomWord[]) : [];
  const [adding, setAdding] = useState('');
  const put = (next: CustomWord[], commit: boolean) => onChange(next, commit);
  const add = () => {
    const word = adding.trim();
    if (!word) return;
    put([...words, { word, category: null, threshold: null }], true);
    setAdding('');
  };
  return (
    <fieldset class="custom-words">
      <legend>Words</legend>
      {words.length === 0 ? (
        <p class="muted">No custom words yet.</p>
      ) : (
        <ul aria-label="Custom words">
          {words.map((w, i) => (
            <WordRow
              key={`${i}:${words.length}`}
              word={w}
              index={i}
              onChange={(next, commit) => put(words.map((x, j) => (j === i ? next : x)), commit)}
              onRemove={() => put(words.filter((_, j) => j !== i), true)}
            />
          ))}
        </ul>
      )}
      <label>
        New word or phrase{' '}
        <input
          type="text"
          value={adding}
          onInput={(e) => setAdding((e.target as HTMLInputElement).value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              e.preventDefault();
              add();
            }
          }}
        />
      </label>{' '}
      <button type="button" disabled={adding.trim() === ''} onClick={add}>
        Add the word
      </button>
    </fieldset>
  );
};
