// The languages a meeting may be spoken in, as the options of a select. A stored code the list does not name
// (set through another client) is offered too, so the select shows what is stored rather than a wrong choice.
export const LANGUAGES: [string, string][] = [
  ['auto', 'Detect automatically'],
  ['en', 'English'],
  ['de', 'German'],
  ['fr', 'French'],
  ['es', 'Spanish'],
  ['it', 'Italian'],
  ['pt', 'Portuguese'],
  ['nl', 'Dutch'],
  ['pl', 'Polish'],
  ['ja', 'Japanese'],
  ['zh', 'Chinese'],
];

export function LanguageOptions({ value }: { value: string }) {
  return (
    <>
      {!LANGUAGES.some(([code]) => code === value) && <option value={value}>{value}</option>}
      {LANGUAGES.map(([code, name]) => (
        <option key={code} value={code}>
          {name}
        </option>
      ))}
    </>
  );
}
