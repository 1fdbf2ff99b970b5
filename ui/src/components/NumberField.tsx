// The one way a page reads a number a person typed: plain digits (a sign, a decimal point and an exponent where
// the field allows them) or nothing at all. An empty field is "not set", never 0; any other text is refused in
// words that appear beside the field, and the form that owns the field sends nothing while it is refused.
import { useState } from 'preact/hooks';

export interface NumberRules {
  whole?: boolean; // whole numbers only
  min?: number;
  max?: number;
}

export type NumberRead = { kind: 'unset' } | { kind: 'number'; value: number } | { kind: 'refused'; text: string };

const DECIMAL = /^[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?$/;

function range_words(rules: NumberRules): string {
  if (rules.min !== undefined && rules.max !== undefined) return `from ${rules.min} to ${rules.max}`;
  if (rules.min !== undefined) return `of ${rules.min} or more`;
  if (rules.max !== undefined) return `of ${rules.max} or less`;
  return '';
}

export function read_number(text: string, rules: NumberRules = {}): NumberRead {
  const t = text.trim();
  if (t === '') return { kind: 'unset' };
  const kind = rules.whole ? 'a whole number' : 'a number';
  const range = range_words(rules);
  const wanted = range ? `${kind} ${range}` : kind;
  const value = DECIMAL.test(t) ? Number(t) : NaN;
  if (!Number.isFinite(value)) return { kind: 'refused', text: `"${t}" is not a number: enter ${wanted}, in digits.` };
  if (rules.whole && !Number.isInteger(value)) return { kind: 'refused', text: `${t} is not a whole number: enter ${wanted}.` };
  if ((rules.min !== undefined && value < rules.min) || (rules.max !== undefined && value > rules.max))
    return { kind: 'refused', text: `${t} is out of range: enter ${wanted}.` };
  return { kind: 'number', value };
}

// What a form sends for a field: the number, null when the field may be left empty, or the words that refuse it
// (an empty field that must hold a number is refused too).
export function number_or_refusal(text: string, rules: NumberRules & { required?: boolean }, label: string): { value: number | null } | { refused: string } {
  const read = read_number(text, rules);
  if (read.kind === 'refused') return { refused: read.text };
  if (read.kind === 'unset') return rules.required ? { refused: `${label} is empty: enter a number.` } : { value: null };
  return { value: read.value };
}

let next_id = 1;

// A text box for a number, its refusal (if any) beside it and tied to it for a screen reader. `onText` gets
// every edit; the owner reads the text with `read_number` or `number_or_refusal` when it saves.
export function NumberField(p: {
  label: string;
  text: string;
  onText: (text: string) => void;
  rules?: NumberRules & { required?: boolean };
  id?: string;
  onCommit?: (text: string) => void; // the person is done with the field (left it, or pressed Enter): its text now
  tried?: boolean; // the owner tried to send it: an empty field that needs a number is said now
}) {
  const [own_id] = useState(() => `number-${next_id++}`);
  const [left, setLeft] = useState(false);
  const id = p.id ?? own_id;
  const checked = number_or_refusal(p.text, p.rules ?? {}, p.label);
  // An empty field that needs a number is said once the person has left it, not while they are still typing.
  const refusal = 'refused' in checked && (p.text.trim() !== '' || left || p.tried) ? checked.refused : null;
  return (
    <span class="number-field">
      <label for={id}>{p.label}</label>{' '}
      <input
        id={id}
        type="text"
        inputMode={p.rules?.whole ? 'numeric' : 'decimal'}
        value={p.text}
        aria-invalid={refusal ? 'true' : undefined}
        aria-describedby={refusal ? `${id}-refusal` : undefined}
        onInput={(e) => p.onText((e.target as HTMLInputElement).value)}
        onChange={(e) => {
          setLeft(true);
          p.onCommit?.((e.target as HTMLInputElement).value);
        }}
      />
      {refusal && (
        <span id={`${id}-refusal`} class="error field-refusal">
          {refusal}
        </span>
      )}
    </span>
  );
}
