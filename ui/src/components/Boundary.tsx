// A part of the page that fails while it is drawn is replaced by a sentence saying so, and the rest of the page
// goes on working: without it, one throw anywhere unmounts the whole interface. A new `again` tries the part once
// more (a place's route), without redrawing what did not fail. What it catches also goes to the program's log.
import { Component, type ComponentChildren } from 'preact';
import { report_fault } from '../bridge/channel';

interface Props {
  what: string; // the part, in words: "This place", "The summary"
  again?: unknown; // a change tries the part again
  children: ComponentChildren;
}

export class Boundary extends Component<Props, { error: unknown }> {
  state = { error: null as unknown };

  static getDerivedStateFromError(error: unknown) {
    return { error };
  }

  componentDidUpdate(before: Props) {
    if (this.state.error !== null && before.again !== this.props.again) this.setState({ error: null });
  }

  componentDidCatch(error: unknown) {
    console.error(`${this.props.what} could not be shown`, error);
    report_fault(`${this.props.what} could not be shown`, error);
  }

  render() {
    if (this.state.error === null) return this.props.children;
    const reason = this.state.error instanceof Error ? this.state.error.message : String(this.state.error);
    return (
      <p class="error" role="alert">
        {this.props.what} could not be shown ({reason}). The rest of the window still works.
      </p>
    );
  }
}
