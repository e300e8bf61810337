# Application ids of the starter library (apps.table).
2200-2599
