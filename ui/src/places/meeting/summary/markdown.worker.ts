// The parser's worker: it answers each text the page sends with its tree, so that however long a parse takes the
// page's thread goes on drawing (the page gives up on an answer that takes too long, and ends the worker).
import { answer, type ParseRequest } from './markdown_parse';

const scope = self as unknown as {
  onmessage: ((e: MessageEvent<ParseRequest>) => void) | null;
  postMessage: (message: unknown) => void;
};
scope.onmessage = (e) => scope.postMessage(answer(e.data));
