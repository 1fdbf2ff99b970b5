import { PendingPlace } from '../../components/PendingPlace';

// One meeting, opened from the list, a notification or a corvanezyle: link. Its full form is later work.
export function MeetingPlace({ id }: { id: string }) {
  return (
    <div data-meeting-id={id}>
      <PendingPlace title="Meeting" />
    </div>
  );
}
