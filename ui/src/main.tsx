import { render } from 'preact';
import { App } from './app/App';
import { start_routing } from './app/routes';
import { keep_focus_through_disabling } from './components/focus';
import './styles.css';

start_routing();
keep_focus_through_disabling();
render(<App />, document.getElementById('app')!);
