// Stand-ins for the parser's worker in the component tests, where the document has no workers: one that parses in
// the test's own thread, a task later as a worker would answer, and one whose answers the test gives by hand.
import type { ParseAnswer, ParseRequest } from '../places/meeting/summary/markdown_parse';
import type { ParserWorker } from '../places/meeting/summary/markdown_parser';

const answering = (w: ParserWorker, data: ParseAnswer) => w.onmessage?.({ data } as MessageEvent<ParseAnswer>);

export function in_process_worker(): ParserWorker {
  let ended = false;
  const w: ParserWorker = {
    onmessage: null,
    onerror: null,
    postMessage(request) {
      void import('../places/meeting/summary/markdown_parse').then(({ answer }) => {
        if (!ended) answering(w, answer(request));
      });
    },
    terminate() {
      ended = true;
    },
  };
  return w;
}

// Workers the page started, each with the texts it was sent; `answer` parses the text of a request and answers it
// (also from a worker already ended, as a message already on its way would arrive).
export interface HandWorker extends ParserWorker {
  requests: ParseRequest[];
  ended: boolean;
  answer(text: string): Promise<void>;
}

export function hand_workers(): { started: HandWorker[]; make: () => ParserWorker } {
  const started: HandWorker[] = [];
  const make = () => {
    const w: HandWorker = {
      onmessage: null,
      onerror: null,
      requests: [],
      ended: false,
      postMessage(request) {
        w.requests.push(request);
      },
      terminate() {
        w.ended = true;
      },
      async answer(text) {
        const request = w.requests.find((r) => r.text === text);
        if (!request) throw new Error(`this worker was never sent ${JSON.stringify(text.slice(0, 40))}`);
        const { answer } = await import('../places/meeting/summary/markdown_parse');
        answering(w, answer(request));
      },
    };
    started.push(w);
    return w;
  };
  return { started, make };
}
