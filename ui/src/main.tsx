import { render } from 'preact';
import { App } from './app/App';
import { start_routing } from './app/routes';
import './styles.css';

start_routing();
render(<App />, document.getElementById('app')!);
