import { render } from 'preact';
import { AppShell } from './views/app_shell.jsx';
import { getHost } from './host.js';
import './styles/theme.css';
import './styles/main_view.css';
import './styles/wizard.css';
import './styles/settings.css';

render(<AppShell host={getHost()} />, document.getElementById('app'));
