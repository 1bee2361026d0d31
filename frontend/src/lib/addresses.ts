// The product's own addresses and names as the page shows them; they match the ones the
// executable uses for its own requests.
export const MAKER_NAME = 'Kelvarion';
export const WEBSITE_URL = 'https://kelvarion.dev';
export const WEBSITE_LABEL = 'kelvarion.dev';
export const MAKER_URL = 'https://kelvarion.dev';
export const DOCS_URL = 'https://kelvarion.dev/docs';
