import { render } from 'preact';
import './index.css';
import { connect } from './api/api';
import { App } from './components/App';
import { TextProvider } from './components/texts';
import { createPreviewTransport, previewOptions } from './preview/preview';

// Without the application (the page opened from Vite or a plain file server) the page talks
// to the in-page simulation; the address picks its scenario.
connect((deliver) => createPreviewTransport(deliver, previewOptions(window.location.search)));

render(
  <TextProvider>
    <App />
  </TextProvider>,
  document.getElementById('root')!,
);
