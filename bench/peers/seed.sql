-- The catalogue, :scale times over (psql -v scale=N): 500 artists, ten albums
-- each, ten tracks an album (numbered 1 to 10), with UUIDs made from the row
-- numbers, so that both sizes hold the same rows for the same keys.
TRUNCATE track, album, artist;
INSERT INTO artist (id, name, country, formed)
  SELECT ('00000000-0000-4000-8000-' || lpad(g::text, 12, '0'))::uuid, 'artist ' || g, 'c' || (g % 50), 1950 + g % 70
  FROM generate_series(1, 500 * :scale) g;
INSERT INTO album (id, title, year, artist_id)
  SELECT ('00000000-0000-4000-9000-' || lpad(g::text, 12, '0'))::uuid, 'album ' || g, 1960 + g % 60,
         ('00000000-0000-4000-8000-' || lpad((1 + (g - 1) / 10)::text, 12, '0'))::uuid
  FROM generate_series(1, 5000 * :scale) g;
INSERT INTO track (id, name, number, seconds, album_id)
  SELECT ('00000000-0000-4000-a000-' || lpad(g::text, 12, '0'))::uuid, 'track ' || g, 1 + (g - 1) % 10, 120 + g % 300,
         ('00000000-0000-4000-9000-' || lpad((1 + (g - 1) / 10)::text, 12, '0'))::uuid
  FROM generate_series(1, 50000 * :scale) g;
VACUUM ANALYZE artist;
VACUUM ANALYZE album;
VACUUM ANALYZE track;
