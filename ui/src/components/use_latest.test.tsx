import { render } from '@testing-library/preact';
import { useEffect } from 'preact/hooks';
import { useLatest } from './use_latest';

// An effect that subscribes once keeps the function it got first; through useLatest it reaches this render's props.
test('one subscription calls the newest function with the newest props', () => {
  const calls: string[] = [];
  let fire: () => void = () => {};
  let subscriptions = 0;
  function Listener({ name }: { name: string }) {
    const say = useLatest(() => calls.push(name));
    useEffect(() => {
      subscriptions += 1;
      fire = say;
    }, [say]);
    return null;
  }
  const { rerender } = render(<Listener name="first" />);
  fire();
  rerender(<Listener name="second" />);
  fire();
  expect(calls).toEqual(['first', 'second']);
  expect(subscriptions).toBe(1);
});
