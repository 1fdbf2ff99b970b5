// A link out of the page: the desktop's browser opens it (`open_external_url`), never the window itself, and a
// refusal is shown in the backend's words.
import type { ComponentChildren } from 'preact';
import { open_external_url } from '../bridge/commands';
import { report_error } from '../app/notices';

export function ExternalLink({ href, children }: { href: string; children: ComponentChildren }) {
  const open = (event: MouseEvent) => {
    event.preventDefault();
    open_external_url(href).catch((error) => report_error(`${href} could not be opened`, error));
  };
  return (
    <a href={href} target="_blank" rel="noreferrer" onClick={open}>
      {children}
    </a>
  );
}
