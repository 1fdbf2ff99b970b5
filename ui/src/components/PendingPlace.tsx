// A place whose content later work fills: its heading, so that routes and links to it already land somewhere.
export function PendingPlace({ title }: { title: string }) {
  return (
    <section class="place" aria-labelledby="place-title">
      <h1 id="place-title">{title}</h1>
    </section>
  );
}
