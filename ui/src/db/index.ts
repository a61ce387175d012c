export { DATABASE_PATH, eraseSecret, getDatabase, newId } from "./database";
export type { Database, ExecuteResult, SqlValue } from "./database";
export {
  credentialKeptIn,
  deleteCredential,
  getCredential,
  isKeyringLocked,
  setCredential,
  storeCredential,
  type CredentialKeptIn,
} from "./credentials";
