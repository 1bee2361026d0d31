import { render } from 'preact';
import './index.css';
import { App } from './components/App';
import { TextProvider } from './components/texts';

render(
  <TextProvider>
    <App />
  </TextProvider>,
  document.getElementById('root')!,
);
