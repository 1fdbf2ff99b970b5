// The types of summary_shapes.mjs, for the component tests.
export const ORDINARY_KINDS: Record<'prose' | 'bullets' | 'table' | 'sections', (length: number) => string>;
export const ORDINARY: Record<string, string>;
export const DEGENERATE: Record<'html-pi' | 'html-comment' | 'table-250x64' | 'lists-128x32', string>;
