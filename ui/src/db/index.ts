export { DATABASE_PATH, eraseSecret, getDatabase, newId, runMigrations } from "./database";
export type { Database, ExecuteResult, SqlValue } from "./database";
export { deleteCredential, getCredential, isKeyringLocked, setCredential, storeCredential } from "./credentials";
export { schemaVersions } from "./schema";
