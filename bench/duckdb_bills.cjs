// The bills a data engineer would write with DuckDB from the same CDR file
// and tariffs, by the same rules, for scripts/bench-rate.sh to time beside
// kavren-rate (the bills alone: DuckDB has no module to report).
//   node duckdb_bills.cjs TARIFFS CDRS BILLS   (@duckdb/node-api found by require: NODE_PATH)
const { DuckDBInstance } = require('@duckdb/node-api');

const [tariffs, cdrs, bills] = process.argv.slice(2);
const quoted = (text) => `'${text.replaceAll("'", "''")}'`;
async function main() {
  const instance = await DuckDBInstance.create(':memory:');
  const connection = await instance.connect();
  // Loaded into a table first: its rowid is the record's place in the
  // file, where row_number() over the scan would hold the query to one thread.
  await connection.run(`
  CREATE TABLE cdr AS SELECT * FROM read_csv(${quoted(cdrs)}, header = true, columns = {
    'id': 'VARCHAR', 'duration': 'UBIGINT', 'call_type': 'VARCHAR', 'surcharge_flag': 'VARCHAR'})`);
  await connection.run(`
  COPY (
    WITH tariff AS (
      SELECT row_number() OVER () AS row, * FROM read_csv(${quoted(tariffs)}, header = true, columns = {
        'code': 'VARCHAR', 'text': 'VARCHAR', 'base_rate': 'UBIGINT', 'included_minutes': 'UBIGINT',
        'overage_rate': 'UBIGINT', 'surcharge_rate': 'UBIGINT', 'flat_charge': 'UBIGINT', 'volume_rate': 'UBIGINT'})),
    priced AS (
      SELECT c.rowid + 1 AS record, c.id, c.call_type, c.duration, coalesce(c.surcharge_flag, '') AS flag,
             coalesce(m.included_minutes, f.included_minutes) * 60 % 1000000000 AS included,
             coalesce(m.base_rate, f.base_rate) AS base_rate, coalesce(m.overage_rate, f.overage_rate) AS overage_rate,
             coalesce(m.surcharge_rate, f.surcharge_rate) AS surcharge_rate,
             coalesce(m.flat_charge, f.flat_charge) AS flat_charge, coalesce(m.volume_rate, f.volume_rate) AS volume_rate
      FROM cdr c
      LEFT JOIN tariff m ON m.code = substr(c.id, 1, 3)
      CROSS JOIN (SELECT * FROM tariff WHERE row = 1) f
      WHERE c.call_type IN ('01', '02', '03'))
    SELECT record, rtrim(id, ' ') AS id, call_type, duration % 1000000000 AS duration,
      CASE call_type
        WHEN '01' THEN (included * base_rate % 1000000000
                        + CASE WHEN duration > included THEN (duration - included) % 1000000000 * overage_rate % 1000000000 ELSE 0 END
                        + CASE WHEN flag = 'Y' THEN duration * surcharge_rate % 1000000000 ELSE 0 END) % 1000000000
        WHEN '02' THEN flat_charge
        ELSE duration * volume_rate // 1000 % 1000000000
      END AS total
    FROM priced
    ORDER BY record
  ) TO ${quoted(bills)} (FORMAT csv, HEADER true)`);
  connection.closeSync();
}

main().catch((error) => {
  console.error(`duckdb_bills: ${error.message}`);
  process.exit(2);
});
