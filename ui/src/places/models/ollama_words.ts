// What a person reads when Ollama's models cannot be listed, in the onboarding and in the settings alike.
// The backend's words for "nothing answered at the address" (refused, unreachable, timed out).
const UNREACHABLE = /Network error|Cannot connect|timed out/i;

// The person reads one sentence: that nothing answered at the address, or that something did but not as Ollama
// would; the backend's retry chain is not theirs to parse.
export function missing_words(text: string): string {
  const found = text.match(/https?:\/\/[^\s]+?(?=\.?(\s|$))/)?.[0];
  const address = found ? `at ${found}` : 'at its address';
  if (UNREACHABLE.test(text)) return `Ollama was not found ${address}: nothing answered there.`;
  const detail = text.replace(/^Failed after \d+ retries: /, '');
  return `Ollama did not answer as expected ${address}: ${detail}`;
}
