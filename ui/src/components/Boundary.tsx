// A part of the page that fails while it is drawn is replaced by a sentence saying so, and the rest of the page
// goes on working: without it, one throw anywhere unmounts the whole interface. A change of `again`, what the part
// draws (a place's route, or the signal of its notices or its question), tries the part once more, without
// redrawing what did not fail: one bad notice does not hide every later one. What it catches also goes to the
// program's log.
import { Signal } from '@preact/signals';
import { Component, type ComponentChildren } from 'preact';
import { report_fault } from '../bridge/channel';

interface Props {
  what: string; // the part, in words: "This place", "The summary"
  again?: unknown; // a change tries the part again; a signal's value is followed as it changes
  children: ComponentChildren;
}

export class Boundary extends Component<Props, { error: unknown }> {
  state = { error: null as unknown };
  // What the part drew when it was last drawn, and when it threw.
  private drawn: unknown = undefined;
  private failed_on: unknown = undefined;

  static getDerivedStateFromError(error: unknown) {
    return { error };
  }

  componentDidUpdate() {
    if (this.state.error !== null && this.drawn !== this.failed_on) this.setState({ error: null });
  }

  componentDidCatch(error: unknown) {
    this.failed_on = this.drawn;
    console.error(`${this.props.what} could not be shown`, error);
    report_fault(`${this.props.what} could not be shown`, error);
  }

  render() {
    // Read here, a signal redraws the boundary (and so retries a failed part) whenever it changes.
    const { again } = this.props;
    this.drawn = again instanceof Signal ? again.value : again;
    if (this.state.error === null) return this.props.children;
    const reason = this.state.error instanceof Error ? this.state.error.message : String(this.state.error);
    return (
      <p class="error" role="alert">
        {this.props.what} could not be shown ({reason}). The rest of the window still works.
      </p>
    );
  }
}
