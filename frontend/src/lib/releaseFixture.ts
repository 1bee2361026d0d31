// A release as the update check answers it, for the tests of the update rules.
import type { ReleaseInfo } from '../api/types';

export const release = (r: Partial<ReleaseInfo> = {}): ReleaseInfo => ({
  has_update: true,
  mandatory: false,
  latest_version: '0.3.0',
  release_url: 'https://example.invalid/r',
  release_name: 'Kelvarion 0.3.0',
  release_notes: '',
  ...r,
});
